#pragma once
// The files the admin server serves from its own memory: the monitor pages,
// their scripts and style sheet, the chart library and the web font.

#include <string_view>
#include <vector>

namespace server {

struct EmbeddedFile {
    std::string_view name;
    std::string_view content_type;
    std::string_view bytes;
};

// Every embedded file, in build order.
const std::vector<EmbeddedFile>& embedded_files();
// The file called `name`; null when there is none.
const EmbeddedFile* find_embedded_file(std::string_view name);

}  // namespace server
