/*
 * Builds multipart bodies and their Content-Type line from one shared boundary, so the two must be
 * sent together, and turns a login reply into a request cookie line.
 */
#include "support/forms.h"

std::string multipartBody(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body +=
            "--" + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--" + kFormBoundary + "--\r\n";
}

std::string multipartType() {
    return "Content-Type: multipart/form-data; boundary=" + kFormBoundary;
}

std::string sessionCookie(int port, const std::string& user, const std::string& password) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", password}});
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (c.rfind("session=", 0) == 0) {
            // Drops the attributes: "session=ab; Path=/" gives "Cookie: session=ab". With no ';'
            // the npos length keeps the whole value.
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    return "";
}
