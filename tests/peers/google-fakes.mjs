// Stand-ins for the outside accounts the connections reach, on loopback, for the end-to-end
// tests, the page's tests against the program and the benchmarks:
//
//   an OAuth 2 provider  oauth2-mock-server (authorization code with PKCE, refresh, revoke),
//                        its answers made Google's: the identity token names FAKE_GOOGLE_EMAIL
//                        (person@example.com), the granted scopes are those asked at /authorize,
//                        an exchange of a code whose authorization carried a code challenge
//                        needs the code verifier (the server itself checks that it matches),
//                        and a revoked refresh token no longer refreshes;
//   a calendar           GET and POST /calendar/v3/calendars/primary/events;
//   a mail service       POST /gmail/v1/users/me/messages/send.
//
// Started as `node google-fakes.mjs`; prints one JSON line {"oauth": base, "api": base} once
// both listen, and ends when its standard input closes. The API answers only access tokens
// the provider issued and nobody revoked, as Google would. For the tests, under /_control on
// the API's address:
//   GET  /_control/state          what happened: events, mail, revokes, refreshes, exchanges,
//                                  api (each call's method and path)
//   POST /_control/events         {"events": [...]} replaces the calendar's events
//   POST /_control/page           {"size": n} answers up to n events a page whatever
//                                  maxResults says (0: maxResults again)
//   POST /_control/refuse-once    the next API call answers 401
//   POST /_control/revoke-all     every refresh and access token stops working
import { createServer } from "node:http";
import { OAuth2Issuer, OAuth2Service } from "oauth2-mock-server";

const email = process.env.FAKE_GOOGLE_EMAIL ?? "person@example.com";

const state = {
  events: [],
  mail: [],
  revokes: [],
  refreshes: 0,
  exchanges: 0,
  api: [],
};
const scopeOfCode = new Map(); // code -> scope asked at /authorize
const challenged = new Set(); // codes whose authorization carried a code challenge
const scopeOfRefresh = new Map(); // live refresh token -> granted scope
const liveAccess = new Set();
let pageSize = 0;
let refuseOnce = false;
let nextId = 1;

const issuer = new OAuth2Issuer();
await issuer.keys.generate("RS256");
const service = new OAuth2Service(issuer);
issuer.on("beforeSigning", (token) => {
  token.payload.email = email;
  token.payload.sub = "109876543210";
});
service.on("beforeAuthorizeRedirect", (redirect, req) => {
  const code = redirect.url.searchParams.get("code");
  if (!code) return;
  scopeOfCode.set(code, String(req.query.scope ?? ""));
  if (req.query.code_challenge) challenged.add(code);
});
service.on("beforeResponse", (response, req) => {
  const body = req.body ?? {};
  const refuse = (error) => {
    response.statusCode = 400;
    response.body = { error };
  };
  if (body.grant_type === "authorization_code") {
    state.exchanges += 1;
    if (!scopeOfCode.has(body.code)) return refuse("invalid_grant");
    if (challenged.has(body.code) && !body.code_verifier) return refuse("invalid_grant");
    response.body.scope = scopeOfCode.get(body.code);
    scopeOfCode.delete(body.code);
    challenged.delete(body.code);
  } else if (body.grant_type === "refresh_token") {
    state.refreshes += 1;
    if (!scopeOfRefresh.has(body.refresh_token)) return refuse("invalid_grant");
    response.body.scope = scopeOfRefresh.get(body.refresh_token);
    // Google keeps the refresh token: the answer carries none.
    delete response.body.refresh_token;
    delete response.body.id_token;
    liveAccess.add(response.body.access_token);
    return;
  } else {
    return refuse("unsupported_grant_type");
  }
  scopeOfRefresh.set(response.body.refresh_token, response.body.scope);
  liveAccess.add(response.body.access_token);
});


function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json; charset=utf-8" });
  res.end(text);
}

const fail = (res, status, message) => send(res, status, { error: { code: status, message } });

const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;
const startOf = (e) => Date.parse(e.start?.dateTime ?? e.start?.date ?? "");

async function control(req, res, path) {
  if (req.method === "GET" && path === "/_control/state") return send(res, 200, state);
  const body = req.method === "POST" ? JSON.parse((await readBody(req)) || "{}") : {};
  if (path === "/_control/events") state.events = body.events ?? [];
  else if (path === "/_control/page") pageSize = Number(body.size ?? 0);
  else if (path === "/_control/refuse-once") refuseOnce = true;
  else if (path === "/_control/revoke-all") {
    scopeOfRefresh.clear();
    liveAccess.clear();
  } else return fail(res, 404, "Not Found");
  send(res, 200, {});
}

// The provider: the mock's own handler, but for revocation, whose form the mock does not read.
const oauth = createServer(async (req, res) => {
  if (req.method === "POST" && new URL(req.url, "http://127.0.0.1").pathname === "/revoke") {
    const token = new URLSearchParams(await readBody(req)).get("token") ?? "";
    state.revokes.push(token);
    scopeOfRefresh.delete(token);
    res.writeHead(200, { "content-length": "0" });
    return res.end();
  }
  service.requestHandler(req, res);
});
await new Promise((resolve) => oauth.listen(0, "127.0.0.1", resolve));
issuer.url = `http://127.0.0.1:${oauth.address().port}`;

const api = createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname.startsWith("/_control/")) return control(req, res, url.pathname);
  state.api.push({ method: req.method, path: url.pathname + url.search });
  const token = /^Bearer (.+)$/.exec(req.headers.authorization ?? "")?.[1];
  if (refuseOnce || !token || !liveAccess.has(token)) {
    refuseOnce = false;
    return fail(res, 401, "Request had invalid authentication credentials.");
  }
  if (url.pathname === "/calendar/v3/calendars/primary/events" && req.method === "GET") {
    const from = url.searchParams.get("timeMin") ?? "";
    const to = url.searchParams.get("timeMax") ?? "";
    if (!RFC3339.test(from) || !RFC3339.test(to)) return fail(res, 400, "Bad Request");
    const query = url.searchParams.get("q");
    const limit = pageSize || Number(url.searchParams.get("maxResults") ?? 250);
    const items = state.events
      .filter((e) => startOf(e) >= Date.parse(from) && startOf(e) < Date.parse(to))
      .filter((e) => !query || JSON.stringify(e).toLowerCase().includes(query.trim().toLowerCase()))
      .sort((a, b) => startOf(a) - startOf(b))
      .slice(0, limit);
    return send(res, 200, { kind: "calendar#events", summary: email, items });
  }
  if (url.pathname === "/calendar/v3/calendars/primary/events" && req.method === "POST") {
    const event = JSON.parse((await readBody(req)) || "{}");
    if (!event.start || !event.end) return fail(res, 400, "Missing start or end time.");
    const id = `ev${nextId++}`;
    const stored = {
      id,
      htmlLink: `https://calendar.example/event?eid=${id}`,
      sendUpdates: url.searchParams.get("sendUpdates"),
      ...event,
    };
    state.events.push(stored);
    return send(res, 200, stored);
  }
  if (url.pathname === "/gmail/v1/users/me/messages/send" && req.method === "POST") {
    const { raw } = JSON.parse((await readBody(req)) || "{}");
    if (typeof raw !== "string") return fail(res, 400, "Invalid raw message");
    const text = Buffer.from(raw, "base64url").toString("utf8");
    const id = `m${nextId++}`;
    state.mail.push({ id, raw, text });
    return send(res, 200, { id, threadId: id, labelIds: ["SENT"] });
  }
  fail(res, 404, "Not Found");
});
await new Promise((resolve) => api.listen(0, "127.0.0.1", resolve));

process.stdout.write(
  JSON.stringify({ oauth: `http://127.0.0.1:${oauth.address().port}`, api: `http://127.0.0.1:${api.address().port}` }) + "\n"
);
process.stdin.resume();
process.stdin.on("end", async () => {
  api.close();
  oauth.close();
  process.exit(0);
});
