// The init function of the extension file `_stream`, its one exported symbol.
#include "modules/stream/module.h"
#include "process/keeper_client.h"

// The keeper program lies beside this file, and is found from it once.
PyMODINIT_FUNC PyInit__stream(void) {
  vurda::find_keeper_program_beside(reinterpret_cast<const void*>(&PyInit__stream), "_keeper");
  return vurda::initialise_stream_module();
}
