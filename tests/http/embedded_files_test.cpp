// The served files are in the program, whole, and the pages load nothing
// from another host.

#include "http/embedded_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace server {
namespace {

TEST(EmbeddedFiles, HoldTheFilesWholeWithTheirContentTypes) {
    const struct {
        const char* name;
        const char* type;
        const char* contains;
    } rows[] = {
        {"index.html", "text/html", "<title>Tarko Server Monitor</title>"},
        {"stats.html", "text/html", "<title>Server Performance Metrics</title>"},
        {"style.css", "text/css", ":root"},
        {"chart.min.js", "text/javascript", "Chart.js v"},
        {"Inter-Regular.otf", "font/otf", "OTTO"},
    };
    // The marker may stand anywhere in the file. "OTTO" is the signature of an OpenType font with
    // CFF outlines, so the binary file is recognised by its format.
    for (const auto& row : rows) {
        const EmbeddedFile* file = find_embedded_file(row.name);
        // Stops here when the name is unknown, as the checks below dereference the pointer.
        ASSERT_NE(file, nullptr) << row.name;
        EXPECT_EQ(file->content_type, row.type);
        EXPECT_NE(file->bytes.find(row.contains), std::string_view::npos) << row.name;
    }
    EXPECT_EQ(find_embedded_file("missing.html"), nullptr);
}

TEST(EmbeddedFiles, MatchTheirSourcesByteForByte) {
    const EmbeddedFile* chart = find_embedded_file("chart.min.js");
    ASSERT_NE(chart, nullptr);
    // Needs the chart library installed at this path on the test machine. If it cannot be opened,
    // the text stays empty and the comparison fails.
    std::ifstream in("/usr/share/javascript/chart.js/chart.min.js", std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    EXPECT_EQ(chart->bytes, whole.str());
}

TEST(EmbeddedFiles, NoFileNamesAnotherHost) {
    for (const auto& file : embedded_files()) {
        // The fonts and the chart library are exempt from the text search; every other embedded
        // file must pass it.
        if (file.content_type.starts_with("font/") || file.name == "chart.min.js")
            continue;
        EXPECT_EQ(file.bytes.find("http://"), std::string_view::npos) << file.name;
        EXPECT_EQ(file.bytes.find("https://"), std::string_view::npos) << file.name;
        // Pages must also do without innerHTML, which has nothing to do with hosts but is checked
        // in the same pass.
        EXPECT_EQ(file.bytes.find("innerHTML"), std::string_view::npos) << file.name;
    }
}

}  // namespace
}  // namespace server
