// Compile diagnostics as a compiler prints them, or as one JSON line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

namespace zek::tool {

namespace {

// Source excerpts keep about this many columns around the span, so a source
// written on one long line still gives a readable diagnostic.
constexpr size_t kExcerptColumns = 120;
// Columns shown before the span when the line has to be cut.
constexpr size_t kLeadColumns = 40;

// A source byte as it is shown: printable ASCII and tab as they are, every
// other byte as \xNN, so that control bytes never reach the terminal.
std::string shown(unsigned char c) {
    if ((c >= 0x20 && c < 0x7f) || c == '\t') return std::string(1, static_cast<char>(c));
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    return escape;
}

void append_format(std::string* out, const char* format, long long a, long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    *out += text;
}

} // namespace

void append_json_string(std::string* out, const std::string& text, bool keep_utf8) {
    out->push_back('"');
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !keep_utf8)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            *out += escape;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

void print_json_diagnostic(std::string* out, const Diagnostic& d) {
    std::string& line = *out;
    line += "{\"message\":";
    append_json_string(&line, d.message);
    line += ",\"section\":";
    append_json_string(&line, d.section ? d.section : "");
    append_format(&line, ",\"class\":%lld,\"class_name\":", d.diag_class);
    append_json_string(&line, d.diag_class >= 0 && d.diag_class < 4 ? diag_class_names[d.diag_class] : "");
    append_format(&line, ",\"layer\":%lld,\"category\":", d.layer);
    append_json_string(&line, d.category ? d.category : "");
    append_format(&line, ",\"span\":[%lld,%lld],\"inner\":", d.span_start, d.span_end);
    if (d.inner_mark) append_format(&line, "[%lld,%lld]", d.inner_start, d.inner_end);
    else line += "null";
    line += ",\"trail\":";
    append_json_string(&line, d.trail ? d.trail : "");
    line += "}\n";
}

// file:line:col: error: message [section S, class, category], then the source
// line with the span underlined, then the via-lines of the paste trail and
// any note that names a remedy.
void print_text_diagnostic(std::string* out, const std::string& input, const Diagnostic& d,
                           const std::vector<char>& src) {
    size_t start = d.span_start < 0 ? 0 : static_cast<size_t>(d.span_start);
    size_t end = d.span_end < 0 ? 0 : static_cast<size_t>(d.span_end);
    if (start > src.size()) start = src.size();
    if (end > src.size()) end = src.size();
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < start; ++i) {
        bool crlf = src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n';
        if ((src[i] == '\n' || src[i] == '\r') && !crlf) {
            ++line;
            line_start = i + 1;
        }
    }
    const char* class_name =
        d.diag_class >= 0 && d.diag_class < 4 ? diag_class_names[d.diag_class] : "?";
    char head[512];
    std::snprintf(head, sizeof head, "%s:%zu:%zu: error: ", input == "-" ? "<stdin>" : input.c_str(),
                  line, start - line_start + 1);
    *out += head;
    *out += d.message;
    *out += " [section ";
    *out += d.section ? d.section : "";
    *out += ", ";
    *out += class_name;
    *out += ", ";
    *out += d.category ? d.category : "";
    *out += "]\n";
    if (end > start) {
        size_t line_end = line_start;
        while (line_end < src.size() && src[line_end] != '\n' && src[line_end] != '\r') ++line_end;
        const size_t underline_end = end < line_end ? end : line_end;
        // Each byte as shown, and the column it starts at.
        std::vector<std::string> cells;
        std::vector<size_t> column;
        size_t width = 0;
        for (size_t i = line_start; i < line_end; ++i) {
            cells.push_back(shown(static_cast<unsigned char>(src[i])));
            column.push_back(width);
            width += cells.back().size();
        }
        // The bytes shown: the whole line, or a window of about
        // kExcerptColumns around the start of the span.
        size_t first = line_start, last = line_end;
        if (width > kExcerptColumns) {
            const size_t caret = column[start - line_start];
            const size_t from = caret > kLeadColumns ? caret - kLeadColumns : 0;
            while (first < line_end && column[first - line_start] < from) ++first;
            last = first;
            while (last < line_end && column[last - line_start] - column[first - line_start] +
                                              cells[last - line_start].size() <=
                                          kExcerptColumns)
                ++last;
        }
        std::string text, marks;
        if (first > line_start) {
            text += "\xe2\x80\xa6"; // an ellipsis: one column
            marks += ' ';
        }
        for (size_t i = first; i < last; ++i) {
            const std::string& cell = cells[i - line_start];
            text += cell;
            char mark = i < start ? ' ' : i == start ? '^' : i < underline_end ? '~' : 0;
            if (mark == 0) continue;
            if (cell == "\t" && mark == ' ') marks += '\t';
            else marks += std::string(1, mark) + std::string(cell.size() - 1, mark == '^' ? '~' : mark);
        }
        if (last < line_end) text += "\xe2\x80\xa6";
        if (start >= last) marks += '^'; // a span past the window still gets its caret
        *out += text + "\n" + marks + "\n";
    }
    if (d.trail != nullptr && d.trail[0] != '\0') {
        *out += d.trail + 1;
        *out += "\n";
    }
    // A theme colour the source names but the command line did not supply.
    static const char kMissingTheme[] = "theme colour ";
    const char* missing = std::strstr(d.message, " is not supplied by the container");
    if (std::strncmp(d.message, kMissingTheme, sizeof kMissingTheme - 1) == 0 && missing != nullptr &&
        missing == d.message + sizeof kMissingTheme) {
        *out += "note: supply it with --theme ";
        *out += d.message[sizeof kMissingTheme - 1];
        *out += "=#RRGGBB\n";
    }
}

Exit exit_status(CompileResult result) {
    switch (result) {
    case COMPILE_OK: return EXIT_OK;
    case COMPILE_REJECTED: return EXIT_REJECTED;
    case COMPILE_OUT_OF_MEMORY: return EXIT_RESOURCES;
    }
    return EXIT_REJECTED;
}

Exit exit_status(RenderResult result) {
    switch (result) {
    case RENDER_OK: return EXIT_OK;
    case RENDER_OUT_OF_RESOURCES: return EXIT_RESOURCES;
    case RENDER_RASTER_FAILED: return EXIT_REJECTED;
    case RENDER_OVER_BUDGET: return EXIT_REJECTED;
    }
    return EXIT_REJECTED;
}

} // namespace zek::tool
