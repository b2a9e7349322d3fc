#include "dedup/document_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <sstream>

#include "base/utf8.h"
#include "child_processes.h"
#include "dedup/reader_server.h"
#include "dedup/document_fixtures.h"
#include "media_fixtures.h"
#include "test_util.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

struct Extracted {
  std::string text;
  std::vector<std::string> reports;
};

Extracted extract(const fs::path& path, std::string_view ext) {
  Extracted r;
  r.text = extract_document_text(path, ext, [&](DocumentIssue issue) { r.reports.push_back(std::move(issue.text)); });
  return r;
}

std::string docx(const std::string& document_xml, test::ZipMethod method = test::ZipMethod::Deflate) {
  return test::make_zip({{"[Content_Types].xml", "<Types/>", method}, {"word/document.xml", document_xml, method}});
}

// The words of a text, for comparing with another tool's output.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for_each_white_space_token(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

class DocumentText : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    test::write_file(dir / name, bytes);
    return dir / name;
  }
  test::TempDir dir;
};

TEST_F(DocumentText, ReadsDocxEntriesOfEveryCompressionMethod) {
  // Long enough that the entry streams in many pieces, with three-byte characters split between them.
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += "文字";
  const std::string xml = test::word_document_xml({"hello &amp; world", long_text, "end"});
  const std::string want = "hello & world " + long_text + " end ";
  for (auto method : {test::ZipMethod::Deflate, test::ZipMethod::Bzip2, test::ZipMethod::Xz, test::ZipMethod::Zstd}) {
    const auto r = extract(write("m.docx", docx(xml, method)), "docx");
    EXPECT_EQ(r.text, want) << int(method);
    EXPECT_TRUE(r.reports.empty()) << int(method);
  }
}

TEST_F(DocumentText, XmlTextNodes) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      // A word split into two formatting runs keeps a space inside; every text node ends with one space.
      {"<w:p><w:r><w:t>hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>", "hel lo "},
      {"<w:t>  padded\n </w:t><w:t>   </w:t><w:t>x</w:t>", "padded x "},
      {"<w:t>&lt;a&gt; &#x41;&#66; &quot;</w:t>", "<a> AB \" "},
      {"<w:t><![CDATA[ <raw> & ]]></w:t>", "<raw> & "},
      {"<!-- note --><?pi data?><w:t a=\"ignored\">t</w:t>", "t "},
  };
  for (const auto& c : cases) {
    const std::string xml = std::string("<w:document xmlns:w=\"urn:w\">") + c.body + "</w:document>";
    EXPECT_EQ(extract(write("x.docx", docx(xml)), "docx").text, c.text) << c.body;
  }
}

TEST_F(DocumentText, MalformedXmlKeepsTheTextBeforeTheFault) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "<w:t>w" + std::to_string(i) + "</w:t>";
  const std::string xml = "<w:document xmlns:w=\"urn:w\">" + body + "<w:t>x</w:q></w:document>";
  const auto r = extract(write("bad.docx", docx(xml)), "docx");
  EXPECT_TRUE(r.text.starts_with("w0 w1 w2 ")) << r.text.substr(0, 40);
  EXPECT_EQ(r.text.find("x "), std::string::npos);
  EXPECT_TRUE(r.reports.empty());
}

TEST_F(DocumentText, ExternalEntitiesAreNotLoaded) {
  const fs::path secret = write("secret.txt", "SECRET");
  const std::string xml = "<!DOCTYPE d [<!ENTITY e SYSTEM \"file://" + secret.string() +
                          "\">]><d><t>before</t><t>&e;</t><t>after</t></d>";
  const auto r = extract(write("e.docx", docx(xml)), "docx");
  EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("before"), std::string::npos) << r.text;
}

TEST_F(DocumentText, WorkbookAndPresentationParts) {
  const std::string strings = "<sst><si><t>Name</t></si><si><t>Total</t></si></sst>";
  const std::string sheet = "<worksheet><sheetData><row><c><v>42</v></c></row></sheetData></worksheet>";
  const auto xlsx = test::make_zip({{"xl/worksheets/sheet1.xml", sheet}, {"xl/sharedStrings.xml", strings}});
  EXPECT_EQ(extract(write("a.xlsx", xlsx), "xlsx").text, "Name Total ");
  EXPECT_EQ(extract(write("n.xlsx", test::make_zip({{"xl/worksheets/sheet1.xml", sheet}})), "xlsx").text, "");
  const auto pptx = test::make_zip({{"ppt/slides/slide2.xml", "<p><t>second</t></p>"},
                                    {"ppt/slides/slide1.xml", "<p><t>first</t></p>"}});
  EXPECT_EQ(extract(write("p.pptx", pptx), "pptx").text, "first ");
}

TEST_F(DocumentText, PackageFailures) {
  const std::string good = test::word_document_xml({"text"});
  // 300,000 empty parts: a central directory of 17 MB, which libarchive would read whole (three times
  // its size in memory) before the document part.
  std::vector<test::ZipEntry> parts{{"word/document.xml", good, test::ZipMethod::Store}};
  for (int i = 0; i < 300000; ++i)
    parts.push_back({"x/" + std::to_string(1000000 + i) + ".xml", "", test::ZipMethod::Store});
  struct Case {
    std::string name;
    std::string bytes;  // empty: no file at all
    std::string report;  // expected report prefix; empty: none
  } cases[] = {
      {"not a zip", "this is plain text, no archive", "[dedup] OOXML zip FAIL: "},
      {"missing file", "", "[dedup] OOXML open FAIL: No such file or directory"},
      {"no document part", test::make_zip({{"word/other.xml", good}}), ""},
      {"encrypted entry", test::make_deflate_zip({{"word/document.xml", good}}, 0, "pass"), ""},
      // 65 MiB of spaces in 64 KiB of package: refused while it streams.
      {"zip bomb", test::make_deflate_zip({{"word/document.xml", "<w:document><w:t>bomb</w:t>"}}, 65ull << 20),
       "[dedup] OOXML xml read FAIL (target=word/document.xml)"},
      {"latin-1 bytes", docx("<d><t>caf\xE9</t></d>"), "[dedup] OOXML xml read FAIL (target=word/document.xml)"},
      {"utf-16", docx(std::string("\xFF\xFE<\0d\0/\0>\0", 10)),
       "[dedup] OOXML xml read FAIL (target=word/document.xml)"},
      {"a directory of 300,000 parts", test::make_zip(parts), "[dedup] OOXML zip FAIL: central directory over 16 MiB"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "case.docx";
    fs::remove(p);
    if (!c.bytes.empty()) test::write_file(p, c.bytes);
    const auto r = extract(p, "docx");
    EXPECT_EQ(r.text, "") << c.name;
    if (c.report.empty()) {
      EXPECT_TRUE(r.reports.empty()) << c.name << ": " << (r.reports.empty() ? "" : r.reports[0]);
    } else {
      ASSERT_EQ(r.reports.size(), 1u) << c.name;
      EXPECT_TRUE(r.reports[0].starts_with(c.report)) << c.name << ": " << r.reports[0];
    }
  }
  // A device under a document's name is not read (it could give bytes without end).
  fs::create_symlink("/dev/zero", dir / "device.docx");
  EXPECT_EQ(extract(dir / "device.docx", "docx").reports,
            std::vector<std::string>{"[dedup] OOXML open FAIL: not a regular file"});
  // The zip bomb really is one: small on disk, large inside.
  EXPECT_LT(test::make_deflate_zip({{"a", ""}}, 65ull << 20).size(), 1u << 20);
}

TEST_F(DocumentText, PdfPagesInOrder) {
  const fs::path pdf =
      write("t.pdf", test::make_pdf({{"Hello   world (draft)", "second line"}, {}, {"page three"}}));
  const auto r = extract(pdf, "pdf");
  EXPECT_TRUE(r.reports.empty());
  // One text per page, each followed by one space; white space runs become single spaces.
  EXPECT_EQ(r.text, "Hello world (draft) second line  page three ");
  // pdftotext, reading the same file, finds the same words.
  if (test::have_tool("pdftotext")) {
    const std::string reference = test::output_of("pdftotext -q " + test::quoted(pdf) + " -");
    EXPECT_EQ(words(r.text), words(reference));
  }
  // The extension is compared exactly.
  EXPECT_EQ(extract(pdf, "PDF").text, "");
}

TEST_F(DocumentText, PdfFailures) {
  auto r = extract(write("bad.pdf", "%PDF-1.4\nthis is not a pdf body\n"), "pdf");
  EXPECT_EQ(r.text, "");
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_TRUE(r.reports[0].starts_with("[dedup] PDF parse FAIL: ")) << r.reports[0];

  // A file beyond the read limit is refused before it is read.
  const fs::path big = dir / "big.pdf";
  test::write_file(big, test::make_pdf({{"x"}}));
  fs::resize_file(big, kDocumentReadLimit + 1);
  r = extract(big, "pdf");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.reports, std::vector<std::string>{"[dedup] PDF read FAIL"});

  r = extract(dir / "absent.pdf", "pdf");
  EXPECT_EQ(r.reports, std::vector<std::string>{"[dedup] PDF read FAIL"});
}

TEST_F(DocumentText, LibraryMessagesStayOffTheConsole) {
  const fs::path bad_pdf = write("bad.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\ntrailer\n");
  const fs::path bad_xml = write("bad.docx", docx("<d><t>x</t></e><<>"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  extract(bad_pdf, "pdf");
  extract(bad_xml, "docx");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out + err, "");
}

TEST_F(DocumentText, HtmlAndPlainText) {
  struct Case {
    const char* ext;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"html", "<p>Hello <b>bold</b>\n\n  world</p>", "Hello bold world"},
      {"htm", "join<br>ed &amp; > kept", "joined &amp; kept"},
      {"html", "a\u3000b\u00a0c", "a b c"},
      {"html", "caf\xE9", ""},
      {"txt", "plain\n  text as it is ", "plain\n  text as it is "},
      {"md", "# 标题\n", "# 标题\n"},
      // A legacy Chinese code page (GBK bytes of 中文) is not UTF-8.
      {"csv", "\xD6\xD0\xCE\xC4", ""},
      {"Txt", "upper-case extension", ""},
      {"rtf", "unsupported", ""},
  };
  for (const auto& c : cases) {
    const auto r = extract(write(std::string("f.") + c.ext, c.bytes), c.ext);
    EXPECT_EQ(r.text, c.text) << c.ext << ": " << c.bytes;
    EXPECT_TRUE(r.reports.empty());
  }
}

TEST_F(DocumentText, LegacyOfficeRuns) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\0abc\0abcd\0"s, "abcd "},
      {"\0\xC0\xE9\xFD\0"s, "\xC3\x80\xC3\xA9\xC3\xBD "},  // three Latin-1 letters count as six bytes
      {"tab\there\r\n\x01last"s, "tab\there\r\n last"},    // no space after the last run
      {"W\0o\0r\0d\0"s, ""},                                  // UTF-16 text never makes a run
  };
  for (const auto& c : cases) EXPECT_EQ(extract(write("f.doc", c.bytes), "doc").text, c.text);
}

TEST_F(DocumentText, TextStopsAtTheLimit) {
  // Every byte 0xE9 becomes two: 33 MiB of them would make 66 MiB of text.
  const fs::path p = dir / "huge.xls";
  test::write_file(p, std::string(33u << 20, '\xE9'));
  const auto r = extract(p, "xls");
  EXPECT_EQ(r.text.size(), kDocumentTextLimit);
  EXPECT_TRUE(is_valid_utf8(r.text));
}

TEST_F(DocumentText, FromBytesMatchesFromFile) {
  const std::string zip = docx(test::word_document_xml({"same"}));
  EXPECT_EQ(extract_document_text_from_bytes(zip, "docx"), "same ");
  const std::string pdf = test::make_pdf({{"same"}});
  EXPECT_EQ(extract_document_text_from_bytes(pdf, "pdf"), extract(write("s.pdf", pdf), "pdf").text);
}

// A PDF over its budget of time or memory, or stopped, gives no text; the first two are reported as
// failures, the stop is not. Within the budget the same file reads as before.
TEST_F(DocumentText, PdfOverItsBudgetIsSkipped) {
  // 40 MB: the reader's own copy of the file alone is over a budget of no memory.
  const std::vector<std::vector<std::string>> pages(100, std::vector<std::string>(45, "many words on many lines of a page"));
  const fs::path p = write("long.pdf", test::make_pdf(pages, 40u << 20));
  std::atomic<bool> stop{false};
  struct Case {
    const char* name;
    DocumentBudget budget;
    bool stopped;
    std::string report;
  } cases[] = {
      {"within", DocumentBudget{}, false, ""},
      {"time", DocumentBudget{std::chrono::milliseconds(-1), 768ull << 20, nullptr}, false,
       "[dedup] document over budget: time"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      {"memory", DocumentBudget{std::chrono::milliseconds(600'000), 0, nullptr}, false,
       "[dedup] document over budget: memory"},
#endif
      {"stopped", DocumentBudget{std::chrono::milliseconds(600'000), 768ull << 20, &stop}, true, ""},
  };
  for (const auto& c : cases) {
    stop = c.stopped;
    std::vector<std::string> reports;
    const std::string text = extract_document_text(
        p, "pdf", [&](DocumentIssue issue) { reports.push_back(std::move(issue.text)); }, c.budget);
    if (std::string(c.name) == "within") {
      EXPECT_EQ(words(text).size(), 100u * 45 * 8) << c.name;
      EXPECT_TRUE(reports.empty()) << c.name;
    } else {
      EXPECT_EQ(text, "") << c.name;
      EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report}) << c.name;
    }
  }
}

// The PDF readers of a thread are forked by one reader program that serves it; a server that is gone is
// replaced, and the next PDF is read as before.
TEST_F(DocumentText, PdfReadersOutliveTheirServer) {
  const fs::path pdf = write("t.pdf", test::make_pdf({{"first words"}, {"second page"}}));
  const auto readers = [] {
    std::vector<pid_t> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::istringstream children(test::read_file(task.path() / "children"));
      for (pid_t pid; children >> pid;)
        if (test::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("kolvanet-pdf")) found.push_back(pid);
    }
    return found;
  };
  for (int round = 0; round < 3; ++round) {
    const auto r = extract(pdf, "pdf");
    EXPECT_EQ(r.text, "first words second page ") << round;
    EXPECT_TRUE(r.reports.empty()) << round;
    const auto servers = readers();
    ASSERT_EQ(servers.size(), 1u) << round << ": one server for the thread, its readers ended";
    if (round == 1) {  // the next PDF finds it gone (ended, not yet reaped by its owner)
      ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, id_t(servers[0]), &info, WEXITED | WNOWAIT), 0);
    }
  }
}

// The reader servers and their readers end with the program, however it ends: killed in the middle of
// a PDF, its server and the reader at work go at once instead of running on to the reader's end (here
// never: its answer fills a pipe that nobody reads, and the test holds that pipe open).
TEST_F(DocumentText, ReadersEndWithTheProgram) {
  const std::vector<std::vector<std::string>> pages(100,
                                                    std::vector<std::string>(45, "many words on many lines of a page"));
  const std::string pdf = test::make_pdf(pages);  // 150 KB of text, more than a pipe holds
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / kPdfReaderProgram;
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  const UniqueFd answer_read(answer[0]);
  UniqueFd answer_write(answer[1]);
  test::StandInParent parent([&] {
    const UniqueFd input(::memfd_create("pdf", MFD_CLOEXEC));
    ReaderRun run;
    if (!input || !write_all(input.get(), pdf) ||
        !start_reader(program, input.get(), answer_write.get(), 768ull << 20, run))
      return std::vector<pid_t>{};
    const pid_t server = run.server ? run.server->pid : -1;
    run.pidfd.release();  // kept as it is: the stand-in is killed, not ended
    return std::vector<pid_t>{server, run.pid};
  });
  answer_write.reset();
  ASSERT_EQ(parent.children.size(), 2u);
  const pid_t server = parent.children[0], reader = parent.children[1];
  ASSERT_GT(server, 0);
  ASSERT_GT(reader, 0);
  // The reader fills the pipe and waits there for a reader of its answer.
  char first = 0;
  ASSERT_EQ(read_full(answer_read.get(), &first, 1), 1);
  EXPECT_EQ(first, 'T');
  ASSERT_FALSE(test::process_has_ended(server));
  ASSERT_FALSE(test::process_has_ended(reader));

  parent.kill();
  EXPECT_TRUE(test::wait_until([&] { return test::process_has_ended(server); }, std::chrono::seconds(60)));
  EXPECT_TRUE(test::wait_until([&] { return test::process_has_ended(reader); }, std::chrono::seconds(60)));
  ::kill(reader, SIGKILL);
  ::kill(server, SIGKILL);
}

// A Word package stops at the deadline while it streams.
TEST_F(DocumentText, DocxOverItsTimeIsSkipped) {
  const fs::path p = write("t.docx", docx(test::word_document_xml({"some words"})));
  std::vector<std::string> reports;
  const std::string text = extract_document_text(
      p, "docx", [&](DocumentIssue issue) { reports.push_back(std::move(issue.text)); },
      DocumentBudget{std::chrono::milliseconds(-1), 768ull << 20, nullptr});
  EXPECT_EQ(text, "");
  EXPECT_EQ(reports, std::vector<std::string>{"[dedup] document over budget: time"});
}

}  // namespace
}  // namespace kolvanet
