/*
 * Checks how a Request turns its query string and body into form data. Lookups, parse errors and
 * size limits are tested on small inline bodies, both URL-encoded and multipart. Body values come
 * before query values under the same name, and the outcome of the first parse stays with the
 * request. The last test points TMPDIR at a private folder to prove that uploads spilled to disk
 * vanish together with their request.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "http/request.h"
#include "support/recording_writer.h"

namespace fs = std::filesystem;

namespace {

Request postForm(std::string_view target, std::string contentType, std::string body) {
    Request r = makeRequest("POST", target, std::move(body));
    r.headers.set("Content-Type", contentType);
    return r;
}

// Reads in chunks until a read returns zero or fails. A failure ends the text early, which the
// caller's comparison with the full content then catches.
std::string readAll(const FormFile& f) {
    auto r = f.open();
    EXPECT_TRUE(r.has_value());
    std::string out;
    char buf[4096];
    while (true) {
        auto n = (*r)->read(buf, sizeof buf);
        if (!n || *n == 0) {
            return out;
        }
        out.append(buf, *n);
    }
}

FormLimits maxUrlEncoded(int64_t n) {
    FormLimits l;
    l.maxUrlEncoded = n;
    return l;
}

FormLimits maxMemory(int64_t n) {
    FormLimits l;
    l.maxMemory = n;
    return l;
}

const char* kMultipartType = "multipart/form-data; boundary=zz";

}  // namespace

TEST(Query, Accessors) {
    // Covers repeated, empty and bare keys as well as decoding: + becomes a space and %21 becomes
    // "!". The pairs with %zz and with a raw semicolon are expected to be dropped, leaving their
    // neighbours intact.
    Request r = makeRequest("GET", "/p?a=1&a=2&b=&c&sp=x+y%21&bad=%zz&semi=1;2");
    EXPECT_EQ(r.query("a"), "1");
    EXPECT_EQ(r.queryValues("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.query("sp"), "x y!");
    EXPECT_TRUE(r.hasQuery("b"));
    EXPECT_TRUE(r.hasQuery("c"));
    EXPECT_FALSE(r.hasQuery("bad"));
    EXPECT_FALSE(r.hasQuery("semi"));
    EXPECT_FALSE(r.hasQuery("missing"));
    EXPECT_EQ(r.query("missing"), "");
    EXPECT_TRUE(r.queryValues("missing").empty());
}

TEST(Query, ParseReportsFirstErrorButKeepsGoodPairs) {
    struct Case {
        const char* query;
        bool ok;
        size_t pairs;
    } cases[] = {
        {"a=1&b=2", true, 2},      {"", true, 0},     {"&&a=1&", true, 1}, {"a=%zz&b=2", false, 1},
        {"a=1;b=2&c=3", false, 1}, {"%=1", false, 0},
    };
    // Parsing continues past a bad pair: "a=1;b=2&c=3" reports an error yet still stores c=3,
    // hence one pair. Empty pieces between ampersands are not errors.
    for (const auto& c : cases) {
        std::multimap<std::string, std::string> m;
        EXPECT_EQ(parseQueryInto(c.query, m).has_value(), c.ok) << c.query;
        EXPECT_EQ(m.size(), c.pairs) << c.query;
    }
}

TEST(Form, UrlEncodedBodyComesBeforeQuery) {
    Request r = postForm("/f?name=fromquery&only=q", "application/x-www-form-urlencoded",
                         "name=from+body&empty=");
    ASSERT_TRUE(r.parseForm().has_value());
    EXPECT_EQ(r.formValue("name"), "from body");
    EXPECT_EQ(r.formValue("only"), "q");
    EXPECT_EQ(r.postFormValue("name"), "from body");
    EXPECT_EQ(r.postFormValue("only"), "");
    // The body value does not replace the query value; both are stored, and formValue returns the
    // body's because it comes first.
    EXPECT_EQ(r.form().values.count("name"), 2u);
    EXPECT_EQ(r.formFile("name"), nullptr);
}

TEST(Form, BodyIsOnlyReadForMethodsThatCarryForms) {
    Request r = makeRequest("GET", "/f?x=1", "x=2");
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    // No parseForm call comes before this, so the lookup has to trigger parsing itself. The result
    // 1 shows that the body's x=2 was left out for GET.
    EXPECT_EQ(r.formValue("x"), "1");
    EXPECT_TRUE(r.form().postValues.empty());
}

TEST(Form, Errors) {
    struct Case {
        const char* contentType;
        std::string body;
        FormLimits limits;
        const char* wantMessage;
    } cases[] = {
        {"application/x-www-form-urlencoded", std::string(100, 'a'), maxUrlEncoded(10),
         "request body too large"},
        {"application/x-www-form-urlencoded", "a=%zz", {}, "invalid escape"},
        {kMultipartType,
         "--zz\r\nContent-Disposition: form-data; name=a\r\n\r\nx",
         {},
         "malformed multipart body"},
        {"multipart/form-data", "", {}, "missing boundary"},
        {"text/html; charset=\"", "", {}, "bad Content-Type"},
    };
    // The first case sends 100 bytes against a limit of 10. The third lacks its closing delimiter,
    // so the part never ends.
    for (const auto& c : cases) {
        Request r = postForm("/f", c.contentType, c.body);
        Status st = r.parseForm(c.limits);
        ASSERT_FALSE(st.has_value()) << c.contentType;
        EXPECT_EQ(st.error().code, ErrorCode::Invalid);
        EXPECT_NE(st.error().message.find(c.wantMessage), std::string::npos) << st.error().message;
        // Later calls give the same answer without reading again.
        EXPECT_EQ(r.parseForm().error().message, st.error().message);
    }
}

TEST(Form, UnknownBodyTypesAreNotForms) {
    Request r = postForm("/f?a=1", "application/json", "{\"a\":2}");
    // A JSON body is no error; parsing succeeds and leaves just the query values.
    EXPECT_TRUE(r.parseForm().has_value());
    EXPECT_EQ(r.formValue("a"), "1");
}

TEST(Form, MultipartValuesAndFiles) {
    Request r =
        postForm("/up?title=query", kMultipartType,
                 "--zz\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nBody title\r\n"
                 "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                 "Content-Type: text/plain\r\n\r\nhello\r\n--zz--\r\n");
    ASSERT_TRUE(r.parseForm().has_value());
    EXPECT_EQ(r.formValue("title"), "Body title");
    EXPECT_EQ(r.postFormValue("title"), "Body title");
    auto f = r.formFile("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "a.txt");
    EXPECT_EQ(f->size, 5);
    EXPECT_EQ(readAll(*f), "hello");
    // The title part has no filename, so it counts as a value and not as a file.
    EXPECT_EQ(r.formFile("title"), nullptr);
}

TEST(Form, SpilledUploadsLiveAsLongAsTheRequest) {
    char tmpl[] = "/tmp/tarvix-form-test-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    ::setenv("TMPDIR", dir.c_str(), 1);
    // A default-constructed directory iterator marks the end, so the distance is the number of
    // entries.
    auto countFiles = [&] { return std::distance(fs::directory_iterator(dir), {}); };
    std::string content(50000, 'v');
    std::string body =
        "--zz\r\nContent-Disposition: form-data; name=\"video\"; filename=\"v.mp4\"\r\n\r\n" +
        content + "\r\n--zz--\r\n";
    {
        // The inner scope destroys the request before the next count, which ties the file's
        // removal to the request's lifetime. With 50000 bytes against a memory limit of 1024, the
        // part has to go to disk.
        Request r = postForm("/up", kMultipartType, body);
        ASSERT_TRUE(r.parseForm(maxMemory(1024)).has_value());
        auto f = r.formFile("video");
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(f->tempPath.empty());
        EXPECT_EQ(countFiles(), 1);
        EXPECT_EQ(readAll(*f), content);
    }
    EXPECT_EQ(countFiles(), 0);

    // A body cut short after a spilled part leaves nothing behind either.
    {
        // The closing "\r\n--zz--\r\n" is 10 bytes, so cutting 12 also removes two content bytes.
        // The 49998 left still exceed the memory limit, so the part spills before the missing end
        // is noticed.
        Request r = postForm("/up", kMultipartType, body.substr(0, body.size() - 12));
        EXPECT_FALSE(r.parseForm(maxMemory(1024)).has_value());
    }
    EXPECT_EQ(countFiles(), 0);
    ::unsetenv("TMPDIR");
    // TMPDIR is reset before the folder goes, so later tests do not inherit a path that no longer
    // exists.
    fs::remove_all(dir);
}
