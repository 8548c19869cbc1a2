#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor::testing {

/// Thrown when a test reaches through a record or widget that is not there. GoogleTest reports it as that
/// test's failure, where dereferencing the null pointer would crash the binary and silence every later test.
class MissingInTest : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// `pointer` unchanged when it holds something; otherwise throws MissingInTest naming `what` and the caller's
/// line. For records from `Session::get`, widgets from `findChild` and optionals alike.
template <class Pointer>
[[nodiscard]] Pointer present(
    Pointer pointer, std::string_view what = "the record", std::source_location where = std::source_location::current())
{
    if (!pointer) {
        throw MissingInTest(
            std::string(what) + " is missing (" + where.file_name() + ":" + std::to_string(where.line()) + ")");
    }
    return pointer;
}

} // namespace qor::testing
