// A stand-in for VOK's account service on loopback, for the account's end-to-end tests: an
// OpenID provider from npm (oauth2-mock-server: discovery, authorization code with PKCE,
// tokens) with the account service's own calls beside it, on one origin that is also the
// issuer:
//
//   GET  /.well-known/openid-configuration, /authorize, POST /token   the provider's
//   POST /revoke           the refresh token in the form stops refreshing
//   GET  /v1/me            the profile of a live access token; 401 for any other
//   PUT  /v1/me/computer   {"name","refresh_token"}: this computer's name, kept
//
// Refresh tokens rotate: each refresh answers a new one and the old one stops working, as the
// account service does. Started as `node account-service.mjs`; prints {"account": base} once it
// listens, and ends when its standard input closes. For the tests:
//   GET  /_control/state       {revokes, refreshes, exchanges, computers, me}
//   POST /_control/revoke-all  every refresh and access token stops working
//   POST /_control/me          {"status": n} answers the next /v1/me with that status
import { createServer } from "node:http";
import { OAuth2Issuer, OAuth2Service } from "oauth2-mock-server";

const profile = {
  id: "acct_7f3a",
  email: "person@example.com",
  name: "Ada Person",
  image: null,
  entitlements: ["cloud"],
};

const state = { revokes: [], refreshes: 0, exchanges: 0, computers: [], me: 0 };
const liveRefresh = new Set();
const liveAccess = new Set();
const challenged = new Set();
let meStatus = 0;

const issuer = new OAuth2Issuer();
await issuer.keys.generate("RS256");
const service = new OAuth2Service(issuer);
service.on("beforeAuthorizeRedirect", (redirect, req) => {
  const code = redirect.url.searchParams.get("code");
  if (code && req.query.code_challenge) challenged.add(code);
});
service.on("beforeResponse", (response, req) => {
  const body = req.body ?? {};
  const refuse = (error) => {
    response.statusCode = 400;
    response.body = { error };
  };
  if (body.grant_type === "authorization_code") {
    state.exchanges += 1;
    if (!challenged.has(body.code) || !body.code_verifier) return refuse("invalid_grant");
    challenged.delete(body.code);
  } else if (body.grant_type === "refresh_token") {
    state.refreshes += 1;
    if (!liveRefresh.has(body.refresh_token)) return refuse("invalid_grant");
    liveRefresh.delete(body.refresh_token);
  } else {
    return refuse("unsupported_grant_type");
  }
  response.body.refresh_token = `rt_${Math.random().toString(36).slice(2)}${Date.now()}`;
  liveRefresh.add(response.body.refresh_token);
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
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(value));
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/_control/state") return send(res, 200, state);
  if (url.pathname === "/_control/revoke-all") {
    liveRefresh.clear();
    liveAccess.clear();
    return send(res, 200, {});
  }
  if (url.pathname === "/_control/me") {
    meStatus = Number(JSON.parse((await readBody(req)) || "{}").status ?? 0);
    return send(res, 200, {});
  }
  if (req.method === "POST" && url.pathname === "/revoke") {
    const token = new URLSearchParams(await readBody(req)).get("token") ?? "";
    state.revokes.push(token);
    liveRefresh.delete(token);
    res.writeHead(200, { "content-length": "0" });
    return res.end();
  }
  const token = /^Bearer (.+)$/.exec(req.headers.authorization ?? "")?.[1];
  if (url.pathname === "/v1/me" && req.method === "GET") {
    state.me += 1;
    if (meStatus) {
      const status = meStatus;
      meStatus = 0;
      return send(res, status, { error: "as asked" });
    }
    if (!token || !liveAccess.has(token)) return send(res, 401, { error: "unauthorized" });
    return send(res, 200, { ...profile, plan: "ignored" });
  }
  if (url.pathname === "/v1/me/computer" && req.method === "PUT") {
    if (!token || !liveAccess.has(token)) return send(res, 401, { error: "unauthorized" });
    state.computers.push(JSON.parse((await readBody(req)) || "{}"));
    res.writeHead(204);
    return res.end();
  }
  service.requestHandler(req, res);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
issuer.url = `http://127.0.0.1:${server.address().port}`;
process.stdout.write(JSON.stringify({ account: issuer.url }) + "\n");
process.stdin.resume();
process.stdin.on("end", () => {
  server.close();
  process.exit(0);
});
