// The init function of the extension file `_stream`, its one exported symbol.
#include "modules/stream/module.h"

PyMODINIT_FUNC PyInit__stream(void) { return vurda::initialise_stream_module(); }
