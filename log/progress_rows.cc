#include "log/progress_rows.h"

#include <streambuf>
#include <utility>

namespace Lumora {
namespace {

constexpr std::chrono::milliseconds redrawInterval{100};

}  // namespace

// Passes the log's text on to where the log went before, with the block
// erased ahead of each line and drawn again after it.
class ProgressRows::LogPassage : public std::streambuf {
public:
    LogPassage(std::streambuf* target, ProgressRows& rows) : target_(target), rows_(rows) {}

protected:
    // With no buffer set, single characters arrive here; they take the same route as longer text
    // so that the block is erased first. An eof carries no character and just reports success.
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const char text = traits_type::to_char_type(ch);
        return xsputn(&text, 1) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char_type* text, std::streamsize count) override {
        const std::lock_guard lock(rows_.mutex_);
        // Costs nothing for the later pieces of a line, since the first one has set drawnRows_ to
        // 0.
        rows_.erase();
        return target_->sputn(text, count);
    }

    // A flush marks the end of a log entry. The text before it must end with a newline, because
    // drawing starts by erasing the row the cursor is on.
    int sync() override {
        const std::lock_guard lock(rows_.mutex_);
        rows_.draw();
        return target_->pubsync();
    }

private:
    std::streambuf* target_;
    ProgressRows& rows_;
};

// The members depend on their declaration order: out_ comes from saved_, and the passage takes
// out_'s buffer. out_ itself is left unchanged, so drawing through it does not come back into the
// passage and lock the mutex again.
ProgressRows::ProgressRows(std::vector<std::string> labels, ProgressClock clock, TerminalColumns columns)
    : saved_(getLogOptions()),
      out_(saved_.getStream()),
      clock_(std::move(clock)),
      columns_(std::move(columns)),
      passage_(std::make_unique<LogPassage>(out_.rdbuf(), *this)),
      passageStream_(passage_.get()) {
    for (std::string& label : labels) {
        rows_.push_back({std::move(label), {}, 0, 0, {}, {}});
    }
    LogOptions options = saved_;
    options.setStream(passageStream_);
    setLogOptions(options);
}

ProgressRows::~ProgressRows() {
    // The log must stop using the passage before the members are destroyed.
    setLogOptions(saved_);
    const std::lock_guard lock(mutex_);
    // Shows counts that the redraw interval held back; a block that is not on screen stays off it.
    if (drawnRows_ > 0) {
        draw();
    }
}

ProgressObserver ProgressRows::observer(std::size_t row, std::string phase, std::uint64_t totalBytes) {
    {
        const std::lock_guard lock(mutex_);
        Row& shown = rows_.at(row);
        shown.phase = std::move(phase);
        shown.totalBytes = totalBytes;
        shown.bytesDone = 0;
        shown.start = clock_();
        // A summary left from an earlier operation would otherwise hide the new progress.
        shown.text.clear();
    }
    // The callbacks hold a pointer to this object and must not be called after it is gone.
    return {[this, row](std::uint64_t bytesDone) { update(row, bytesDone); },
            [this] {
                const std::lock_guard lock(mutex_);
                erase();
            }};
}

std::size_t ProgressRows::add(std::string label) {
    const std::lock_guard lock(mutex_);
    rows_.push_back({std::move(label), {}, 0, 0, {}, {}});
    if (drawnRows_ > 0) {
        draw();
    }
    return rows_.size() - 1;
}

void ProgressRows::update(std::size_t row, std::uint64_t bytesDone) {
    const std::lock_guard lock(mutex_);
    // Stored even when no draw follows, so the next draw for any row shows it.
    rows_.at(row).bytesDone = bytesDone;
    if (drawnRows_ == 0 || clock_() - lastDraw_ >= redrawInterval) {
        draw();
    }
}

void ProgressRows::finish(std::size_t row) {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    Row& shown = rows_.at(row);
    shown.text = renderProgressSummary(shown.phase, shown.totalBytes, now - shown.start);
    draw();
}

void ProgressRows::finish(std::size_t row, int badSectors) {
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    Row& shown = rows_.at(row);
    shown.text = renderProgressSummary(shown.phase, shown.totalBytes, now - shown.start, badSectors);
    draw();
}

void ProgressRows::show(std::size_t row, std::string text) {
    const std::lock_guard lock(mutex_);
    rows_.at(row).text = std::move(text);
    draw();
}

void ProgressRows::erase() {
    if (drawnRows_ > 0) {
        // Up to the block's first row, then erase down to the end of the screen.
        out_ << "\033[" << drawnRows_ << "A\r\033[J" << std::flush;
        drawnRows_ = 0;
    }
}

// Overwrites the block in place and leaves the cursor on the row below it, which is what the next
// move up counts from. The text goes out as one string.
void ProgressRows::draw() {
    const auto now = clock_();
    const std::size_t columns = columns_ ? columns_() : 0;
    std::string block;
    if (drawnRows_ > 0) {
        block = "\033[" + std::to_string(drawnRows_) + "A";
    }
    for (const Row& row : rows_) {
        block += "\r\033[K" + render(row, now, columns) + "\n";
    }
    out_ << block << std::flush;
    drawnRows_ = rows_.size();
    lastDraw_ = now;
}

std::string ProgressRows::render(const Row& row, std::chrono::steady_clock::time_point now,
                                 std::size_t columns) const {
    std::string text = row.label + "  ";
    if (!row.text.empty()) {
        text += row.text;
    } else if (!row.phase.empty()) {
        // renderProgress keeps the last column free itself.
        const std::size_t room = columns == 0 ? 0 : columns > text.size() + 1 ? columns - text.size() : 1;
        text += renderProgress(row.phase, row.bytesDone, row.totalBytes, now - row.start, room);
    }
    // The last column stays free, as for the single line.
    if (columns > 0 && text.size() > columns - 1) {
        text.resize(columns - 1);
    }
    return text;
}

}  // namespace Lumora
