/*
 * Tests the logging module: line layout with `format_line`, field helpers, filter parsing, and
 * concurrent writes to stdout. `format_line` builds one line from a timestamp with microseconds, a
 * five-wide level label, a target, a message and fields, optionally with ANSI colour. Escaping
 * keeps each event on exactly one line. `Filter::parse` reads comma-separated directives: the
 * longest matching target prefix sets the level, and bad pieces are skipped with notices. `init`
 * and `write` send events to stdout, which the last test redirects into a pipe to check that lines
 * from many threads arrive whole and in order.
 */
#include "common/log.h"

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vl::log {
namespace {

using std::chrono::system_clock;

// 2025-03-01T09:15:02.000045Z: a small microsecond count shows the zero padding.
system_clock::time_point fixed_time() {
  return system_clock::time_point(std::chrono::seconds(1740820502)) + std::chrono::microseconds(45);
}

TEST(LogLine, PlainLayout) {
  const std::string line =
      format_line(fixed_time(),
                  Event{Level::Info, "vl_node", "Validating blocks", {display("a", 42), text("b", "x \"y\"")}}, false);
  // `display` values are written bare and `text` values are quoted with escapes; the level label
  // is right-aligned, hence two spaces before INFO.
  EXPECT_EQ(line, "2025-03-01T09:15:02.000045Z  INFO vl_node: Validating blocks a=42 b=\"x \\\"y\\\"\"\n");
}

TEST(LogLine, TimestampsAcrossTheClocksRange) {
  struct Case {
    system_clock::time_point time;
    std::string_view written;
  };
  const Case cases[] = {
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145225Z"},
      {system_clock::time_point(std::chrono::seconds(-1)) + std::chrono::microseconds(3),
       "1969-12-31T23:59:59.000003Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854775Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(format_line(c.time, Event{Level::Info, "t", "m", {}}, false), std::string(c.written) + "  INFO t: m\n");
  }
}

TEST(LogLine, LevelLabelsAreFiveWide) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Error, "ERROR t: m\n"}, {Level::Warn, " WARN t: m\n"},  {Level::Info, " INFO t: m\n"},
      {Level::Debug, "DEBUG t: m\n"}, {Level::Trace, "TRACE t: m\n"},
  };
  for (const auto& [level, tail] : cases) {
    const std::string line = format_line(fixed_time(), Event{level, "t", "m", {}}, false);
    // The timestamp takes 27 characters and one space follows it, so the five-wide label starts at
    // index 28.
    EXPECT_EQ(line.substr(28), tail);
  }
}

TEST(LogLine, ColourWrapsPartsAndStripsToThePlainLine) {
  const Event event{Level::Warn, "velmora::block", "careful", {display("n", 1)}};
  const std::string coloured = format_line(fixed_time(), event, true);
  EXPECT_EQ(coloured,
            "\x1b[2m2025-03-01T09:15:02.000045Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvelmora::block:\x1b[0m careful "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the `m` that ends the escape sequence; the loop's `++i` then steps past it, so no
      // escape byte is copied.
      i = coloured.find('m', i);
      continue;
    }
    stripped.push_back(coloured[i]);
  }
  // Colour may only add escape codes: removing them must give back the plain line exactly.
  EXPECT_EQ(stripped, format_line(fixed_time(), event, false));
}

TEST(LogLine, ControlCharactersNeverBreakTheLine) {
  struct Case {
    std::string_view message, written;
  };
  const Case cases[] = {
      {"a\x07"
       "b\x08"
       "c\x0c"
       "d\x1b"
       "e\x7f",
       R"(a\x07b\x08c\x0cd\x1be\x7f)"},
      {"c1 \xc2\x80 \xc2\x9f", R"(c1 \u{80} \u{9f})"},
      // Text from outside must not be able to forge a second line.
      {"x\n2025-01-01T00:00:00.000000Z  INFO vl_node: forged",
       R"(x\n2025-01-01T00:00:00.000000Z  INFO vl_node: forged)"},
      {"cr\rtab\t", R"(cr\rtab\x09)"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3 end", R"(bad \xff\xc3 end)"},
  };
  for (const Case& c : cases) {
    const std::string line = format_line(fixed_time(), Event{Level::Info, "t", c.message, {}}, false);
    EXPECT_EQ(line.substr(line.find("t: ") + 3), std::string(c.written) + "\n");
    // The only newline is the final one, so escaped text never splits an event.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(LogLine, DisplayFieldsCannotForgeLinesEither) {
  const std::string line =
      format_line(fixed_time(), Event{Level::Info, "t", "m", {display("address", "a\nb"), raw("r#type", "x")}}, false);
  // The `r#` prefix of a raw field name is dropped, and a `display` value is escaped for newlines
  // though not quoted.
  EXPECT_EQ(line.substr(line.find("t: ") + 3), "m address=a\\nb type=x\n");
}

TEST(LogField, OptionalTextIsSomeOrNone) {
  // The value is quoted inside `Some(...)`; an absent value is written as `None`.
  EXPECT_EQ(optional_text("id", std::string("42")).value, "Some(\"42\")");
  EXPECT_EQ(optional_text("id", std::nullopt).value, "None");
}

struct FilterCase {
  std::string_view filter;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilter, DirectiveTable) {
  const FilterCase cases[] = {
      {"info", Level::Info, "vl_node", true},
      {"info", Level::Debug, "vl_node", false},
      {"info", Level::Error, "velmora::velmora", true},
      // Nothing left: errors only.
      {"", Level::Error, "vl_node", true},
      {"", Level::Warn, "vl_node", false},
      {",,", Level::Warn, "vl_node", false},
      // A path covers every target that begins with its text, and nothing else.
      {"vl_node=debug", Level::Debug, "vl_node", true},
      {"vl_node=debug", Level::Trace, "vl_node", false},
      {"vl_node=debug", Level::Error, "velmora::velmora", false},
      {"velmora=debug", Level::Debug, "velmora::block", true},
      {"net=debug", Level::Debug, "network", true},
      {"net=debug", Level::Debug, "net::gossip", true},
      {"vl=info", Level::Info, "vl_node", true},
      {"vl=info", Level::Info, "vl_api", true},
      {"vl=info", Level::Debug, "vl_api", false},
      {"vl=info", Level::Error, "velmora::velmora", false},
      {"vl_api=info", Level::Info, "vl", false},
      // The longest matching path wins, whatever the order.
      {"velmora::block=error,velmora=debug", Level::Debug, "velmora::block", false},
      {"velmora=debug,velmora::block=error", Level::Debug, "velmora::velmora", true},
      {"warn,vl_node=trace", Level::Trace, "vl_node", true},
      {"warn,vl_node=trace", Level::Info, "velmora", false},
      {"info,velmora=off", Level::Error, "velmora::block", false},
      {"WARN", Level::Warn, "x", true},
      {"off", Level::Error, "x", false},
      // A bad piece is skipped; the rest stands.
      {"info,vl_node=loud", Level::Info, "vl_node", true},
      {"info,vl_node=loud", Level::Debug, "vl_node", false},
      {"vl_node=loud", Level::Error, "vl_node", true},
  };
  for (const FilterCase& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.passes)
        << "filter '" << c.filter << "' target " << c.target << " level " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, IgnoredPiecesAreReported) {
  std::vector<std::string> notices;
  (void)Filter::parse("info,vl_node=loud,,=debug", &notices);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].starts_with("ignoring `vl_node=loud`: ")) << notices[0];
  EXPECT_TRUE(notices[1].starts_with("ignoring `=debug`: ")) << notices[1];
}

// Busy threads log at once without a lock for lines up to PIPE_BUF bytes:
// each must still reach a pipe whole, never cut by another thread's line.
// The sizes reach past PIPE_BUF, where lines take the lock instead.
TEST(LogWrite, LinesFromManyThreadsArriveWhole) {
  // The parsing below looks for " thread=", which colour codes would split, so plain output is
  // needed.
  setenv("NO_COLOR", "1", 1);
  init();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipe_fds[1], STDOUT_FILENO), 0);
  // STDOUT_FILENO now holds the only write end of the pipe, so restoring stdout later closes it
  // and lets the reader see end of file.
  close(pipe_fds[1]);
  std::string output;
  // Drained while the writers run, so that the pipe fills and empties often.
  std::thread reader([&] {
    char buffer[1024];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::size_t sizes[] = {10, 700, 2500, 4000, 5000};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &sizes] {
      for (int i = 0; i < kLines; ++i) {
        const std::string filler(sizes[i % std::size(sizes)], static_cast<char>('a' + t));
        write(Event{Level::Info, "t", "m", {display("thread", t), display("line", i), raw("fill", filler)}});
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // Must come after every writer has joined, or the reader could stop before the last lines
  // arrive.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // `read` returns 0 only once the write end is gone, which the `dup2` above ensures.
  reader.join();
  close(pipe_fds[0]);

  std::map<int, int> next_line;
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int thread = -1;
    int index = -1;
    const auto at = line.find(" thread=");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
    ASSERT_EQ(std::sscanf(line.c_str() + at, " thread=%d line=%d", &thread, &index), 2) << line.substr(0, 120);
    // The fill field is last on the line, so everything after " fill=" must be one thread's letter
    // at the expected length; anything else means another line cut in.
    const std::string fill = line.substr(line.find(" fill=") + 6);
    EXPECT_EQ(fill, std::string(sizes[index % std::size(sizes)], static_cast<char>('a' + thread)))
        << "line " << index << " of thread " << thread << " was cut";
    // One thread's lines stay in its order.
    EXPECT_EQ(index, next_line[thread]++);
  }
  // No line may be lost or merged: 8 threads × 300 lines gives 2400.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vl::log
