// The agents of the C++ tests start through the keeper program built with them.
#include "process/keeper_client.h"

namespace {

const bool keeper_program_set = [] {
  vurda::use_keeper_program(VURDA_KEEPER_PROGRAM);
  return true;
}();

}  // namespace
