return createKeldroWasm;
}
