/*
 * Gives the interpreter the symbol it looks up when importing `_vurda`.
 */
#include "modules/vurda/module.h"

PyMODINIT_FUNC PyInit__vurda(void) { return vurda::initialise_module(); }
