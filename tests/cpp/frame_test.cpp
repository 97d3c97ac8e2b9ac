// The entry frame's fault barrier and the general binder, driven from an
// embedded interpreter: the module's own functions reach neither an internal
// fault nor the binder's positional-only and keyword-only forms.
#include <array>
#include <stdexcept>
#include <string>

#include "binding/binder.h"
#include "embedded_python.h"
#include "py/entry_frame.h"

namespace vurda {
namespace {

using testing::entry_text;
using testing::run_python;

PyObject* internal_fault_body(PyObject* /*self*/, PyObject* /*args*/) noexcept {
  return run_in_entry_frame([]() -> PyExpected<PyRef> { return ModuleError::internal_fault("invariant broken"); });
}

// The body is noexcept, so the exception has to be caught inside run_in_entry_frame; if it passed
// through, std::terminate would end the test binary.
PyObject* throwing_body(PyObject* /*self*/, PyObject* /*args*/) noexcept {
  return run_in_entry_frame([]() -> PyExpected<PyRef> { throw std::logic_error("thrown inside the body"); });
}

// PyCFunction_New keeps a pointer to the definition and does not copy it, so both stand at
// namespace scope, where they outlive the function objects made from them.
PyMethodDef internal_fault_definition = {"fault", internal_fault_body, METH_NOARGS, nullptr};
PyMethodDef throwing_definition = {"fault", throwing_body, METH_NOARGS, nullptr};

// The inner handler would take anything derived from Exception, so `escaped` means that the fault
// passed it. The bases and arguments are stored because Python unbinds `error` when the handler
// ends; if the fault is caught or absent they stay unset, and entry_text reports them as missing.
constexpr char escape_probe[] = R"(
try:
    try:
        fault()
        outcome = "returned"
    except Exception:
        outcome = "caught by except Exception"
except BaseException as error:
    outcome = "escaped"
    bases = type(error).__bases__
    args = error.args
)";

struct FaultCase {
  PyMethodDef* definition;
  const char* args;  // the fault's, as repr shows them
};

class FaultBarrier : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultBarrier, InternalFaultEscapesExceptException) {
  PyRef function = PyRef::steal(PyCFunction_New(GetParam().definition, nullptr));
  ASSERT_TRUE(function);
  PyRef globals = run_python(escape_probe, "fault", function.get());
  ASSERT_TRUE(globals);
  EXPECT_EQ(entry_text(globals.get(), "outcome"), "escaped");
  EXPECT_EQ(entry_text(globals.get(), "bases"), "(<class 'BaseException'>,)");
  EXPECT_EQ(entry_text(globals.get(), "args"), GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(Bodies, FaultBarrier,
                         ::testing::Values(FaultCase{&internal_fault_definition, "('invariant broken',)"},
                                           FaultCase{&throwing_definition, "('thrown inside the body',)"}));

// A signature with every form the binder knows: f(a, b, /, c, d=None, *, e, g=None)
constexpr std::array<std::string_view, 4> general_positional = {"a", "b", "c", "d"};
constexpr std::array<KeywordOnlyParameter, 2> general_keyword_only = {{{"e", true}, {"g", false}}};
// Two of the four positional parameters are positional-only and three are required, which leaves
// `d` optional. The slots follow the declaration: a, b, c, d, then e, g, six in all.
constexpr CallSignature general_signature = {"f", "Owner", general_positional, 2, 3, general_keyword_only};

// Returns the bound slots as a tuple (None for an empty slot) or raises the binding error.
PyObject* general_body(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&]() -> PyExpected<PyRef> {
    std::array<PyRef, general_signature.slot_count()> slots;
    if (auto bound = bind_arguments(general_signature, args, kwargs, slots); !bound) {
      return std::move(bound).error();
    }
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(slots.size())));
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // An empty slot is a parameter the call left out, so an explicit None looks the same in the
      // tuple.
      PyObject* item = slots[i] ? slots[i].get() : Py_None;
      // PyTuple_SetItem takes over one reference, while the slot drops its own when the array
      // goes; this extra reference is the tuple's.
      Py_INCREF(item);
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple;
  });
}

// A body with keywords takes three parameters, not PyCFunction's two; the step through `void
// (*)()` keeps the compiler from warning of mismatched function types. The flags must match the
// body, since the interpreter picks the call form by them.
PyMethodDef general_definition = {"f", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(general_body)),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};

struct BinderCase {
  const char* call;
  const char* outcome;
};

class GeneralBinder : public ::testing::TestWithParam<BinderCase> {};

TEST_P(GeneralBinder, BindsOrNamesTheFault) {
  PyRef function = PyRef::steal(PyCFunction_New(&general_definition, nullptr));
  ASSERT_TRUE(function);
  // Only TypeError is turned into text. Another exception ends the script, run_python returns an
  // empty reference and the assertion on `globals` fails.
  const std::string source = std::string("try:\n    outcome = repr(") + GetParam().call +
                             ")\nexcept TypeError as error:\n    outcome = str(error)\n";
  PyRef globals = run_python(source, "f", function.get());
  ASSERT_TRUE(globals);
  EXPECT_EQ(entry_text(globals.get(), "outcome"), GetParam().outcome);
}

// Some calls break two rules and so fix which is named first: `f(1, 2, 3, 4, 5)` also lacks `e`,
// yet the surplus argument is reported, and `f(1, a=1, b=2, c=3, e=5)` also lacks a positional
// `b`, yet the misuse of keywords is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, GeneralBinder,
    ::testing::Values(
        BinderCase{"f(1, 2, 3, e=5)", "(1, 2, 3, None, 5, None)"},
        BinderCase{"f(1, 2, c=3, d=4, g=6, e=5)", "(1, 2, 3, 4, 5, 6)"},
        BinderCase{"f(1, 2, 3, 4, 5, e=5)", "Owner.f() takes from 3 to 4 positional arguments but 5 were given"},
        BinderCase{"f(1, a=1, b=2, c=3, e=5)",
                   "Owner.f() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"},
        BinderCase{"f(1, 2, 3, e=1, e2=2)", "Owner.f() got an unexpected keyword argument 'e2'"},
        BinderCase{"f(1, 2, 3, c=3, e=1)", "Owner.f() got multiple values for argument 'c'"},
        BinderCase{"f(e=1)", "Owner.f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        BinderCase{"f(1, e=1)", "Owner.f() missing 2 required positional arguments: 'b' and 'c'"},
        BinderCase{"f(1, 2, 3)", "Owner.f() missing 1 required keyword argument: 'e'"},
        BinderCase{"f(1, 2, 3, 4, 5)", "Owner.f() takes from 3 to 4 positional arguments but 5 were given"},
        BinderCase{"f(1, 2, 3, 4, g=1)", "Owner.f() missing 1 required keyword argument: 'e'"}));

// With every positional parameter required the count is given alone.
constexpr std::array<std::string_view, 2> required_positional = {"x", "y"};
// The empty owner gives messages that begin with `h()` and no prefix.
constexpr CallSignature all_required_signature = {"h", "", required_positional, 0, 2, {}};

PyObject* all_required_body(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_in_entry_frame([&]() -> PyExpected<PyRef> {
    std::array<PyRef, all_required_signature.slot_count()> slots;
    if (auto bound = bind_arguments(all_required_signature, args, kwargs, slots); !bound) {
      return std::move(bound).error();
    }
    // Both calls in the test must fail to bind; if one succeeded, its variable would stay unset
    // and entry_text would give `<missing many>` or `<missing one>`.
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef all_required_definition = {"h",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(all_required_body)),
                                       METH_VARARGS | METH_KEYWORDS, nullptr};

TEST(GeneralBinderMessages, TooManyWithAllRequiredAndOneGiven) {
  PyRef function = PyRef::steal(PyCFunction_New(&all_required_definition, nullptr));
  ASSERT_TRUE(function);
  PyRef globals = run_python(
      "try:\n    h(1, 2, 3)\nexcept TypeError as error:\n    many = str(error)\n"
      "try:\n    h(y=1)\nexcept TypeError as error:\n    one = str(error)\n",
      "h", function.get());
  ASSERT_TRUE(globals);
  EXPECT_EQ(entry_text(globals.get(), "many"), "h() takes 2 positional arguments but 3 were given");
  EXPECT_EQ(entry_text(globals.get(), "one"), "h() missing 1 required positional argument: 'x'");
}

}  // namespace
}  // namespace vurda

// gtest runs SetUp inside RUN_ALL_TESTS, so no interpreter is running yet while the case tables
// are built; they hold plain pointers and text, not Python objects.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vurda::testing::EmbeddedPython);  // gtest takes ownership
  return RUN_ALL_TESTS();
}
