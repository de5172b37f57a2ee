/*
 * Searches the embedded files one by one and returns a pointer to the first exact name match.
 */
#include "http/embedded_files.hpp"

namespace server {

const EmbeddedFile* find_embedded_file(std::string_view name) {
    for (const auto& file : embedded_files()) {
        if (file.name == name)
            return &file;
    }
    return nullptr;
}

}  // namespace server
