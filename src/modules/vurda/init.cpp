// The init function of the extension file `_vurda`, its one exported symbol.
#include "modules/vurda/module.h"

PyMODINIT_FUNC PyInit__vurda(void) { return vurda::initialise_module(); }
