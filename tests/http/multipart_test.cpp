/*
 * Feeds hand-built multipart bodies to the streaming reader and to the whole-form reader and
 * checks the fields, files, limits and errors that come out. Small body sources cut the bytes at
 * chosen places or fail after the first read, so parsing state has to survive from one read to the
 * next. A pseudo-random test runs both readers over the same damaged bodies and compares their
 * fields. The spill tests first point TMPDIR at a private directory, then count its entries while
 * the form lives and after it is gone.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/recording_writer.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Hands out the body a few bytes at a time, so delimiters straddle reads.
class ChunkedBody : public BodyReader {
public:
    ChunkedBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> read(char* buf, size_t n) override {
        // Takes the least of the caller's room, the chunk and what is left. Ten bytes with a chunk
        // of 7 come as 7, 3 and then 0, the end of the body; a chunk of 0 would end it at once.
        size_t k = std::min({n, chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

// A body that breaks off like a dropped connection.
class FailingBody : public BodyReader {
public:
    explicit FailingBody(std::string data) : data_(std::move(data)) {}
    // Only the first call gives data, and what exceeds n is dropped. Later calls fail, so a parser
    // that wants more sees an error and not the 0 of an orderly end.
    Result<size_t> read(char* buf, size_t n) override {
        if (done_) {
            return fail(ErrorCode::Unavailable, "connection reset");
        }
        done_ = true;
        size_t k = std::min(n, data_.size());
        std::copy_n(data_.data(), k, buf);
        return k;
    }

private:
    std::string data_;
    bool done_ = false;
};

// The 7-byte buffer forces longer files through several reads. A failed read ends the loop just as
// the end of the file does, so callers compare the result with the full content.
std::string readAll(const FormFile& f) {
    auto r = f.open();
    EXPECT_TRUE(r.has_value());
    std::string out;
    char buf[7];
    while (true) {
        auto n = (*r)->read(buf, sizeof buf);
        if (!n || *n == 0) {
            return out;
        }
        out.append(buf, *n);
    }
}

// A private $TMPDIR, so that leftover upload files can be counted.
class TempDirEnv {
public:
    TempDirEnv() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tarvix-mp-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The old value is copied before setenv runs, since changing the variable may invalidate
        // the pointer from getenv. hadOld_ keeps an unset variable apart from an empty one, so
        // that the destructor restores either state.
        const char* old = std::getenv("TMPDIR");
        old_ = old ? old : "";
        hadOld_ = old != nullptr;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~TempDirEnv() {
        if (hadOld_) {
            ::setenv("TMPDIR", old_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(dir_);
    }
    // Opens the directory afresh on each call and counts its direct entries; the empty braces make
    // the end iterator.
    size_t files() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::string old_;
    bool hadOld_ = false;
};

MultipartLimits maxParts(int n) {
    MultipartLimits l;
    l.maxParts = n;
    return l;
}

MultipartLimits maxValueBytes(int64_t n) {
    MultipartLimits l;
    l.maxValueBytes = n;
    return l;
}

MultipartLimits maxFileMemory(int64_t n) {
    MultipartLimits l;
    l.maxFileMemory = n;
    return l;
}

// Near misses sit inside the values: a letter or dash after the boundary, or text before it on the
// line, leaves it data, while trailing blanks and tabs still make a delimiter. The s suffix keeps
// the NUL, where a plain literal would end. The literal is split after \x01 because the b of
// binary would be read as another hex digit.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "My clip\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "line1\r\n--XyZa not a boundary\r\n--XyZ-x\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"C/dir/clip.mp4\"\r\n"
    "Content-Type: video/mp4\r\n"
    "\r\n"
    "\x00\x01"
    "binary--XyZ\r\n"
    "--XyZ--\r\n"
    "epilogue"s;

// The streaming reader: fields before the file as values, the file as a stream in any read
// size, unread parts skipped, nothing spilled anywhere.
TEST(MultipartStream, FieldsThenAFileStreamedAtAnyReadSize) {
    std::string file(200000, '\0');
    // In each cycle of five bytes, CR, LF and a dash match the start of the real delimiter and the
    // next byte breaks the match, so bytes held back must be released unchanged.
    for (size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>("ab\r\n-"[i % 5]);  // delimiter-like bytes throughout
    }
    std::string body =
        "--b0undary\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n"
        "tok123\r\n--b0undary\r\nContent-Disposition: form-data; name=\"skip\""
        "\r\n\r\nnot read\r\n--b0undary\r\nContent-Disposition: form-data; "
        "name=\"video\"; filename=\"dir/clip.mp4\"\r\n\r\n" +
        file + "\r\n--b0undary--\r\n";
    // One byte per read splits the delimiters at every position; 1 << 20 is larger than the whole
    // body, so there the chunk cuts nothing.
    for (size_t chunk : {1ul, 7ul, 4096ul, 1ul << 20}) {
        SCOPED_TRACE(chunk);
        ChunkedBody in(body, chunk);
        MultipartStream parts(in, "b0undary");
        auto sid = parts.next();
        // The outer layer is empty on an error, the inner one when no parts are left, so both are
        // checked before the part is used.
        ASSERT_TRUE(sid && *sid);
        EXPECT_EQ((*sid)->name, "sid");
        EXPECT_EQ(parts.readValue().value_or(""), "tok123");
        auto skipped = parts.next();
        ASSERT_TRUE(skipped && *skipped);
        auto video = parts.next();  // "skip" is passed over unread
        ASSERT_TRUE(video && *video);
        EXPECT_TRUE((*video)->isFile());
        EXPECT_EQ((*video)->filename, "clip.mp4");
        std::string got;
        char buf[1000];
        while (true) {
            // Asks for 1 to 1000 bytes, so never more than the buffer holds and never 0, whose
            // result would look like the end. While reads are filled, got holds 0, 1, 3, 7 bytes
            // and the requests are 1, 2, 4, 8.
            auto n = parts.read(buf, 1 + got.size() % sizeof buf);
            ASSERT_TRUE(n.has_value()) << n.error().message;
            if (*n == 0) {
                break;
            }
            got.append(buf, *n);
        }
        EXPECT_EQ(got, file);
        auto end = parts.next();
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->has_value());
    }
}

TEST(MultipartStream, FieldBytesAreLimitedAndTruncationFails) {
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                       std::string(100, 'x') + "\r\n--b--\r\n";
    MultipartLimits limits;
    limits.maxValueBytes = 50;
    ChunkedBody in(body, 9);
    MultipartStream parts(in, "b", limits);
    ASSERT_TRUE(parts.next().has_value());
    EXPECT_FALSE(parts.readValue().has_value());

    // The tail after the value is 9 bytes, so cutting 10 removes the closing delimiter and one x.
    // The part header is still whole, so next() succeeds and readValue() fails.
    ChunkedBody cut(body.substr(0, body.size() - 10), 9);
    MultipartStream truncated(cut, "b");
    ASSERT_TRUE(truncated.next().has_value());
    EXPECT_FALSE(truncated.readValue().has_value());
}

// Mutated bodies: the streaming reader never fails where the whole-form reader succeeds, and
// reads the same fields; neither crashes on anything.
TEST(MultipartStream, AgreesWithTheFormReaderOnMutatedBodies) {
    const std::string base =
        "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
        "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n"
        "file--q-bytes\r\n--q\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n"
        "--q--\r\n";
    // The fixed seed gives the same bodies on every run. Unsigned multiplication wraps at 32 bits,
    // and the shift drops the low bits, which have short periods in such a generator.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const std::string alphabet = "-q\r\n\"=:;ab ";
    int compared = 0;  // rounds the form reader accepted, so that both readers were compared
    for (int round = 0; round < 3000; ++round) {
        std::string body = base;
        // k starts at 0 to 3 and the loop includes 0, so a body gets one to four changes. An erase
        // that reaches past the end is cut short by the string itself.
        for (int k = static_cast<int>(next() % 4); k >= 0; --k) {
            size_t at = next() % body.size();
            switch (next() % 3) {
                case 0:
                    body[at] = alphabet[next() % alphabet.size()];
                    break;
                case 1:
                    body.erase(at, 1 + next() % 3);
                    break;
                default:
                    body.insert(at, 1, alphabet[next() % alphabet.size()]);
            }
            if (body.empty()) {
                body = "x";
            }
        }
        size_t chunk = 1 + next() % 17;
        ChunkedBody whole(body, chunk);
        auto form = readMultipartForm(whole, "q");
        ChunkedBody streamed(body, chunk);
        MultipartStream parts(streamed, "q");
        std::multimap<std::string, std::string> values;
        bool ok = true;
        while (true) {
            auto part = parts.next();
            if (!part) {
                ok = false;
                break;
            }
            if (!*part) {
                break;
            }
            if (!(*part)->isFile()) {
                auto v = parts.readValue();
                if (!v) {
                    ok = false;
                    break;
                }
                values.emplace((*part)->name, *v);
            }
        }
        // A body the form reader refuses is not judged, whatever the streaming reader made of it.
        // Equal names keep their insertion order in a multimap, so repeated fields must also come
        // in the same order.
        if (form) {
            ++compared;
            EXPECT_TRUE(ok) << body;
            EXPECT_EQ(values, form->values) << body;
        }
    }
    RecordProperty("compared", compared);
    // Without this floor the test would pass even if the form reader refused every body and
    // nothing was compared.
    EXPECT_GE(compared, 300) << "too few mutated bodies were read to compare the readers";
}

}  // namespace

// The type and the parameter name match in any letter case, while the value keeps its own leading
// dashes. Quotes are removed and may hold blanks and colons. An empty or unterminated value is an
// error, not an empty boundary.
TEST(MultipartBoundary, FromContentType) {
    struct Case {
        const char* contentType;
        const char* want;  // null: error
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk",
         "----WebKitFormBoundary7MA4YWxk"},
        {"multipart/form-data", nullptr},
        {"multipart/form-data; boundary=", nullptr},
        {"multipart/form-data; boundary=\"unterminated", nullptr},
        {"text/plain; boundary=abc", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto b = multipartBoundary(c.contentType);
        if (c.want == nullptr) {
            EXPECT_FALSE(b.has_value()) << c.contentType;
        } else {
            ASSERT_TRUE(b.has_value()) << c.contentType;
            EXPECT_EQ(*b, c.want);
        }
    }
}

// The extended filename* takes the place of the plain filename and is found under the name without
// the star. Its escapes are decoded, so %E2%82%AC becomes the three UTF-8 bytes of the euro sign.
TEST(ParseMediaType, DispositionParameters) {
    auto d = parseMediaType(
        "form-data; name=\"up\\\"load\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC.txt");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->type, "form-data");
    EXPECT_EQ(d->params["name"], "up\"load");
    EXPECT_EQ(d->params["filename"], "\xE2\x82\xAC.txt");
}

TEST(ReadMultipartForm, ParsesFieldsAndFilesAcrossAnyReadSize) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{64 << 10}}) {
        ChunkedBody body(kBody, chunk);
        auto form = readMultipartForm(body, "XyZ");
        ASSERT_TRUE(form.has_value()) << "chunk " << chunk << ": " << form.error().message;
        ASSERT_EQ(form->values.size(), 2u);
        EXPECT_EQ(form->values.find("title")->second, "My clip");
        EXPECT_EQ(form->values.find("note")->second, "line1\r\n--XyZa not a boundary\r\n--XyZ-x");
        ASSERT_EQ(form->files.size(), 1u);
        const FormFile& f = *form->files.find("file")->second;
        EXPECT_EQ(f.fieldName, "file");
        EXPECT_EQ(f.filename, "clip.mp4");
        EXPECT_EQ(f.headers.get("Content-Type"), "video/mp4");
        EXPECT_EQ(f.data,
                  "\x00\x01"
                  "binary--XyZ"s);
        // Two raw bytes and the 11 characters of binary--XyZ make 13; the line break before the
        // next delimiter is not file content.
        EXPECT_EQ(f.size, 13);
        EXPECT_TRUE(f.tempPath.empty());
        EXPECT_EQ(readAll(f), f.data);
    }
}

TEST(ReadMultipartForm, AcceptsBareLineFeedsAndEmptyForms) {
    StringBody lf("--b\nContent-Disposition: form-data; name=a\n\n1\n--b--\n");
    auto form = readMultipartForm(lf, "b");
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(form->values.find("a")->second, "1");

    StringBody empty("--b--\r\n");
    auto none = readMultipartForm(empty, "b");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->values.empty());
}

TEST(ReadMultipartForm, RejectsMalformedBodies) {
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue";
    std::string hugeHeader = "--b\r\nX-Pad: " + std::string(20000, 'x') + "\r\n\r\nv\r\n--b--\r\n";
    std::string manyParts;
    // Three parts exceed the limit of 2. Their values add up to just 3 bytes, so the refusal under
    // a limit of 4 means that more than the value bytes is counted.
    for (int i = 0; i < 3; ++i) {
        manyParts += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
    }
    manyParts += "--b--\r\n";
    struct Case {
        std::string body;
        MultipartLimits limits;
        const char* wantMessage;
    } cases[] = {
        {"", {}, "no boundary"},
        {"just some text without boundaries\r\n", {}, "no boundary"},
        {part, {}, "unexpected end"},
        {part + "\r\n--b", {}, "unexpected end"},
        {part + "\r\n--b\r\n", {}, "unexpected end"},
        {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n", {}, "unexpected end"},
        {"--b\r\n\r\nno disposition\r\n--b--\r\n", {}, "without a form field name"},
        {"--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--\r\n",
         {},
         "without a form field name"},
        {"--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--\r\n",
         {},
         "without a form field name"},
        {"--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n", {}, "bad part header"},
        {hugeHeader, {}, "header too large"},
        {manyParts, maxParts(2), "too many parts"},
        {manyParts, maxValueBytes(4), "fields too large"},
    };
    // Exceeded limits give the same Invalid code as bad syntax, so the message fragment is what
    // tells the cases apart.
    for (const auto& c : cases) {
        StringBody body(c.body);
        auto form = readMultipartForm(body, "b", c.limits);
        ASSERT_FALSE(form.has_value()) << c.body.substr(0, 60);
        EXPECT_EQ(form.error().code, ErrorCode::Invalid);
        EXPECT_NE(form.error().message.find(c.wantMessage), std::string::npos)
            << form.error().message;
    }
}

TEST(ReadMultipartForm, SpillsLargeFilesAndRemovesThem) {
    TempDirEnv tmp;
    std::string big(100000, 'z');
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\n\r\n"
        "abc\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"big\"; filename=\"b.bin\"\r\n\r\n" +
        big + "\r\n--b--\r\n";
    {
        // With 10 bytes of file memory, the 3-byte file stays in data and the 100000-byte one goes
        // to disk. The inner block destroys the form before the last count, which shows that the
        // spilled file goes with it.
        ChunkedBody in(body, 4096);
        auto form = readMultipartForm(in, "b", maxFileMemory(10));
        ASSERT_TRUE(form.has_value()) << form.error().message;
        const FormFile& small = *form->files.find("small")->second;
        const FormFile& large = *form->files.find("big")->second;
        EXPECT_TRUE(small.tempPath.empty());
        EXPECT_EQ(small.data, "abc");
        ASSERT_FALSE(large.tempPath.empty());
        EXPECT_TRUE(large.data.empty());
        EXPECT_EQ(large.size, 100000);
        EXPECT_EQ(fs::path(large.tempPath).parent_path(), fs::path(tmp.path()));
        EXPECT_EQ(readAll(large), big);
        EXPECT_EQ(tmp.files(), 1u);
    }
    EXPECT_EQ(tmp.files(), 0u);
}

TEST(ReadMultipartForm, RemovesSpilledFilesOnErrors) {
    TempDirEnv tmp;
    std::string spilled =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
        std::string(5000, 'q') + "\r\n--b\r\n";
    // Truncated after one spilled file and in the middle of a second.
    StringBody truncated(spilled +
                         "Content-Disposition: form-data; name=\"g\"; filename=\"b\"\r\n\r\n" +
                         std::string(5000, 'r'));
    EXPECT_FALSE(readMultipartForm(truncated, "b", maxFileMemory(10)).has_value());
    EXPECT_EQ(tmp.files(), 0u);

    FailingBody broken(spilled);
    // The source's own error code comes through instead of Invalid. The result is still in scope
    // at the count below, so the spilled file was removed by the failing read and not by
    // destroying the result.
    auto form = readMultipartForm(broken, "b", maxFileMemory(10));
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().code, ErrorCode::Unavailable);
    EXPECT_EQ(tmp.files(), 0u);
}
