// tool_lines: see tool_lines.h for the contract.
#include "tool_lines.h"

namespace varden_tool {

size_t LineFramer::line_end(std::string_view bytes) const {
    if (rules_.nul == LineRules::Nul::kEndsLine) return bytes.find_first_of(std::string_view("\n\0", 2));
    return bytes.find('\n');
}

std::string_view LineFramer::apply_rules(std::string_view raw) const {
    if (rules_.cr == LineRules::Cr::kStripLast && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (rules_.cr == LineRules::Cr::kCut) raw = raw.substr(0, raw.find('\r'));
    if (rules_.nul == LineRules::Nul::kCut) raw = raw.substr(0, raw.find('\0'));
    return raw;
}

// Hands out the line begun, whose kept bytes are `raw`, and starts the
// next one; `raw` stays readable until the next call.
void LineFramer::hand_out(std::string_view raw, Line *line) {
    line->text = overlong_ ? std::string_view() : apply_rules(raw);
    line->bytes = bytes_;
    line->overlong = overlong_;
    bytes_ = 0;
    overlong_ = false;
    handed_ = true;
}

void LineFramer::forget_handed() {
    if (!handed_) return;
    kept_.clear();
    handed_ = false;
}

bool LineFramer::next(std::string_view &bytes, Line *line) {
    forget_handed();
    if (bytes.empty()) return false;
    const size_t end = line_end(bytes);
    size_t part = end == std::string_view::npos ? bytes.size() : end;
    bool at_end = end != std::string_view::npos;  // the line's end follows part
    bool ended = at_end;                           // the line is complete
    // While a line is kept, kept_ holds all of its bytes_, at most max.
    if (rules_.overlong == LineRules::Overlong::kSplit && part >= rules_.max - bytes_) {
        // The line fills up here: it goes out whatever follows.
        part = rules_.max - bytes_;
        at_end = false;
        ended = true;
    } else if (!overlong_ && part > rules_.max - bytes_) {
        // Nothing of an overlong line is kept: only its end is looked for.
        overlong_ = true;
        kept_.clear();
        kept_.shrink_to_fit();
    }
    std::string_view raw = bytes.substr(0, part);
    bytes.remove_prefix(at_end ? part + 1 : part);
    bytes_ += part;
    if (!ended) {
        if (!overlong_) kept_.append(raw);
        return false;
    }
    if (overlong_ || kept_.empty()) {
        // A line whole within the bytes given is read where it lies.
        hand_out(raw, line);
    } else {
        kept_.append(raw);
        hand_out(kept_, line);
    }
    return true;
}

bool LineFramer::finish(Line *line) {
    forget_handed();
    if (bytes_ == 0) return false;
    hand_out(kept_, line);
    return true;
}

void LineFramer::reset() {
    kept_.clear();
    bytes_ = 0;
    overlong_ = false;
    handed_ = false;
}

}  // namespace varden_tool
