// The init functions of the one extension file: `_vurda`, and `_stream`, which
// the package loads from the same file under its own name, so that the two
// modules share one copy of every process-wide cell (the internal-fault class,
// the live streams, the interned names).
#include "modules/stream/module.h"
#include "modules/vurda/module.h"
#include "process/keeper_client.h"

PyMODINIT_FUNC PyInit__vurda(void) { return vurda::initialise_module(); }

// The keeper program lies beside this file, and is found from it once.
PyMODINIT_FUNC PyInit__stream(void) {
  vurda::find_keeper_program_beside(reinterpret_cast<const void*>(&PyInit__stream), "_keeper");
  return vurda::initialise_stream_module();
}
