#include "ui/handlers.h"

#include "base/json_writer.h"
#include "base/text.h"
#include "enroll/enroll.h"
#include "runtime/names.h"
#include "ui/form.h"
#include "ui/page_template.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace ui {

namespace {

enum class Handler { page, status, token, quit };

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

constexpr std::array<Route, 5> kRoutes{{
    {"GET", "/", Handler::page},
    {"GET", "/status", Handler::status},
    {"POST", "/token", Handler::token},
    {"OPTIONS", "/token", Handler::token},
    {"POST", "/quit", Handler::quit},
}};

// The routing decision: a handler, or the methods the path would allow.
struct Match {
  const Route* route = nullptr;
  std::vector<std::string> allowed;  // empty with no route: unknown path
};

Match match(const Request& req) {
  Match m;
  // A GET route also answers HEAD.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const Route& r : kRoutes) {
    if (r.path != req.path) continue;
    if (r.method == method) {
      m.route = &r;
      return m;
    }
    m.allowed.emplace_back(r.method);
    if (r.method == "GET") m.allowed.emplace_back("HEAD");
  }
  std::sort(m.allowed.begin(), m.allowed.end());
  return m;
}

bool hostAllowed(const Request& req) {
  return std::ranges::find(runtime::kStatusHostPorts, req.host) !=
         std::end(runtime::kStatusHostPorts);
}

Response page(const UiState& state) {
  Response res;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  res.body = state.page().fill({
      {"Version", state.context().settings.version()},
      {"WarpURL", state.teamOrigin() + "/warp"},
  });
  return res;
}

std::string statusJson(const UiState& state) {
  const auto [enrolled, enrollErr] = state.enrollment();
  const runtime::RuntimeStatus& rs = state.context().status;
  const bool connected = rs.connected.load();
  const std::string lastError = rs.lastError.load();
  const bool paused = rs.paused.load();
  const std::int64_t rttMs = rs.rttMs.load();
  const std::string update = rs.availableUpdate.load();

  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"connected\":";
  out += flag(connected);
  out += ",\"enrollError\":" + base::jsonString(enrollErr);
  out += ",\"enrolled\":";
  out += flag(enrolled);
  out += ",\"error\":" + base::jsonString(lastError);
  out += ",\"paused\":";
  out += flag(paused);
  out += ",\"rttMs\":" + std::to_string(rttMs);
  if (!update.empty()) out += ",\"update\":" + base::jsonString(update);
  out += ",\"version\":" + base::jsonString(state.context().settings.version());
  out += "}\n";
  return out;
}

Response status(const UiState& state) {
  Response res;
  res.set("Content-Type", "application/json");
  res.set("Cache-Control", "no-store");
  res.body = statusJson(state);
  return res;
}

Response token(UiState& state, const Request& req, std::string_view body) {
  HeaderList cors;
  const std::string origin = state.teamOrigin();
  // Only the team's own sign-in pages may hand a token over from a script.
  if (req.header("Origin") == origin) {
    cors = {{"Access-Control-Allow-Origin", origin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Private-Network", "true"}};
  }
  const auto withCors = [&](Response res) {
    res.headers.insert(res.headers.begin(), cors.begin(), cors.end());
    return res;
  };
  if (req.method == "OPTIONS") return withCors(Response{});
  // A page elsewhere can post here without a preflight (a "simple" request),
  // so a token from any other page is refused before it is looked at: a site
  // holding a token of this team must not sign the computer in as its own
  // device. No Origin (the link hand-over, curl) is fine.
  if (req.hasHeader("Origin")) {
    const std::string_view from = req.header("Origin");
    if (from != origin &&
        std::ranges::find(runtime::kStatusOrigins, from) == std::end(runtime::kStatusOrigins)) {
      return plainError(403, "forbidden");
    }
  }

  const auto refuse = [&](const std::string& message) {
    state.setEnrollErr(message);
    return withCors(plainError(400, message));
  };
  const std::string_view text = base::trimSpace(body);
  std::string tok(text);
  if (text.size() >= 2 && text.substr(0, 2) == "t=") {
    auto form = parseForm(text);
    // Text that starts like a form but is not one is never a token (a token
    // has no "="); the check alone would pass it, since it reads only the
    // middle part.
    if (!form) return refuse("this is not a sign-in token");
    const std::string* value = firstFormValue(*form, "t");
    tok = value ? std::string(base::trimSpace(*value)) : std::string();
  }
  if (auto check = enroll::checkToken(tok, state.context().settings); !check) {
    return refuse(check.error().message());
  }
  // Never waits. With a token already waiting the new one cannot be taken,
  // and the sender is told so rather than "ok".
  if (!state.tokens().offer(std::move(tok))) {
    return withCors(plainError(503, "a sign-in is already under way: try again in a minute"));
  }

  if (req.header("Content-Type") == "application/x-www-form-urlencoded") {
    Response res;
    res.status = 303;
    res.set("Location", "/");
    return withCors(std::move(res));
  }
  Response res;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "ok";
  return withCors(std::move(res));
}

Response quit(const Request& req) {
  if (req.header("X-Tessaline") != "quit") return plainError(403, "forbidden");
  Response res;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "bye";
  res.quitAfter = true;
  return res;
}

}  // namespace

Response plainError(unsigned status, std::string_view text) {
  Response res;
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
  return res;
}

bool readsBody(const Request& req) {
  if (!hostAllowed(req)) return false;
  const Match m = match(req);
  return m.route && m.route->handler == Handler::token && req.method == "POST";
}

Response handle(UiState& state, const Request& req, std::string_view body) {
  // Checked before routing, for every path: a page elsewhere that reaches
  // this address through a name of its own (DNS rebinding) gets nothing.
  if (!hostAllowed(req)) return plainError(403, "forbidden");
  const Match m = match(req);
  if (!m.route) {
    if (m.allowed.empty()) return plainError(404, "404 page not found");
    std::string allow;
    for (const std::string& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    Response res = plainError(405, "Method Not Allowed");
    res.headers.insert(res.headers.begin(), {"Allow", allow});
    return res;
  }
  switch (m.route->handler) {
    case Handler::page:
      return page(state);
    case Handler::status:
      return status(state);
    case Handler::token:
      return token(state, req, body);
    case Handler::quit:
      return quit(req);
  }
  return plainError(500, "Internal Server Error");
}

}  // namespace ui
