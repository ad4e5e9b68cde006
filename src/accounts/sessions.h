// Sessions: random tokens, where a request may carry one, the session cookie, the redirect after
// signing in, and the account a request belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/document_store.h"

struct App;
class Request;
class ResponseWriter;

inline constexpr std::string_view kSessionCookie = "session";
inline constexpr int kSessionMaxAge = 30 * 24 * 60 * 60;  // 30 days

// 32 lower-case hex characters from 16 bytes of the system's secure random source. Its first 10
// characters serve as ids of new records. Fails (Unavailable) when the source cannot be set up:
// the caller stops the request rather than hand out a guessable token.
[[nodiscard]] Result<std::string> newToken();

// The session token a request carries, first non-empty of: the first "session" cookie as sent,
// the "sid" query value, the "sid" form value (body, else query), the X-Session header; the last
// three trimmed. "" when none. The body is read for it only where the route takes a form (see
// BodyKind): never for GET and HEAD, routes without a body, or uploads, whose handlers read a
// "sid" field with MultipartStream before the file.
std::string sessionToken(const Request& r);

// Whether the visitor reached us over HTTPS: TLS terminates at a proxy in front of us, which
// says so with X-Forwarded-Proto.
bool requestIsHTTPS(const Request& r);

// Sets the session cookie (an empty token clears it). Over HTTPS it is Secure and SameSite=None,
// otherwise SameSite=Lax. In Cinema mode nothing is sent: TV browsers carry the token in the URL.
void setSessionCookie(ResponseWriter& w, const Request& r, std::string_view token);

// Whether a "next" target stays on this site: a path beginning with one "/" that no browser
// could read as another host.
bool isLocalRedirect(std::string_view target);

// The address redirectHome sends the visitor to: the "next" form value (else query value) when it
// is a local path, else "/". In Cinema mode a non-empty token is put into it as "sid", the query
// re-encoded in sorted key order.
std::string homeTarget(const Request& r, std::string_view token);
// Answers 303 to homeTarget(r, token). Used after signing in or up.
void redirectHome(ResponseWriter& w, const Request& r, std::string_view token);

// The signed-in account: the session token's user, when the session and the account exist;
// nothing when the request carries no token, the token is unknown or its account is gone. Fails
// (Unavailable) when the session or account store cannot be read. Looked up once per request:
// later calls give the first answer.
[[nodiscard]] Result<std::optional<User>> lookupCurrentUser(App& app, const Request& r);
// The account of lookupCurrentUser; nothing also when the stores could not be read. Routes
// never see that case: their guard (sessionReadable) has answered 503 before they run.
std::optional<User> currentUser(App& app, const Request& r);
// The routes' guard: when the request's session cannot be looked up, answers 503 and returns
// false, so that an outage never reads as "signed out".
bool sessionReadable(App& app, const Request& r, ResponseWriter& w);
