// The init functions of the one extension file: `_vurda`, and `_stream`, which
// the package loads from the same file under its own name, so that the two
// modules share one copy of every process-wide cell (the internal-fault class,
// the live streams, the interned names).
#include "modules/stream/module.h"
#include "modules/vurda/module.h"

PyMODINIT_FUNC PyInit__vurda(void) { return vurda::initialise_module(); }

PyMODINIT_FUNC PyInit__stream(void) { return vurda::initialise_stream_module(); }
