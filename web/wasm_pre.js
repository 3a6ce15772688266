// keldro's converter compiled to WebAssembly (embedded below). Loading this
// file only defines keldroWasm(); the page runs it in a worker, where
// keldroWasm() returns the module's factory.
function keldroWasm() {
