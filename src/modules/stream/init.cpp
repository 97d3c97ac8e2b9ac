/*
 * Exports the entry point of `_stream`, which calls initialise_stream_module().
 */
#include "modules/stream/module.h"

PyMODINIT_FUNC PyInit__stream(void) { return vurda::initialise_stream_module(); }
