#pragma once
// Failures of the YAML reader. The description is the full message: a base
// text such as "Incorrect offset." followed by the line it concerns.

#include <stdexcept>
#include <string>

namespace Yaml {

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The input breaks one of the reader's rules.
class ParsingException : public Exception {
public:
    using Exception::Exception;
};

// The tree builder met a structure it cannot place.
class InternalException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace Yaml
