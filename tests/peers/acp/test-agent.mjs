#!/usr/bin/env node
// A small coding agent of the project's own, built on the Agent Client Protocol's SDK, that
// the tests run as an external worker. It speaks ACP on its standard input and output and
// does, for each prompt, what the prompt's words ask:
//
//   @read NAME       reads NAME in the session's folder itself and reports it as a tool call
//   @ask COMMAND;    asks permission to run COMMAND (kind "execute") and, when allowed, runs it
//                    in the folder with /bin/sh, reporting the call's end
//   @client-fs       asks the client for fs/read_text_file and says how the client answered
//   @hang PIDFILE;   unless PIDFILE exists: writes its process id there and never answers
//   @spawn PIDFILE;  starts a child that outlives it (its id in PIDFILE), then answers
//   (always)         streams "Working on it." before and "Done: …" after, with usage and cost
//
// Its version is its first digit-led argument when given (default 0.16.0, what Codex's entry
// accepts). It keeps its sessions in memory and says it can load them.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const version = process.argv.slice(2).find((a) => /^[0-9]/.test(a)) ?? "0.16.0";
const sessions = new Map();
let next = 0;

const update = (client, sessionId, upd) =>
  client.notify(acp.methods.client.session.update, { sessionId, update: upd });
const say = (client, sessionId, text) =>
  update(client, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

const app = acp
  .agent({ name: "vok-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentInfo: { name: "vok-test-agent", version },
    agentCapabilities: { loadSession: true },
  }))
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    const sessionId = `s-${process.pid}-${++next}`;
    sessions.set(sessionId, { cwd: params.cwd });
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.load, ({ params }) => {
    sessions.set(params.sessionId, { cwd: params.cwd, loaded: true });
    return {};
  })
  .onNotification(acp.methods.agent.session.cancel, () => {})
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const cwd = sessions.get(sessionId)?.cwd ?? process.cwd();
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    await say(client, sessionId, "Working on it.");
    const words = [];

    const read = /@read ([^;\s]+)/.exec(text);
    if (read) {
      const id = "read-1";
      await update(client, sessionId, { sessionUpdate: "tool_call", toolCallId: id, title: `Read ${read[1]}`, kind: "read", status: "in_progress" });
      let ok = true;
      try {
        words.push(readFileSync(join(cwd, read[1]), "utf8").trim());
      } catch {
        ok = false;
      }
      await update(client, sessionId, { sessionUpdate: "tool_call_update", toolCallId: id, status: ok ? "completed" : "failed" });
    }

    if (/@client-fs\b/.test(text)) {
      try {
        await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: join(cwd, "x") });
        words.push("client read it");
      } catch (e) {
        words.push(`client refused (${e.code})`);
      }
    }

    const ask = /@ask ([^;]+);/.exec(text);
    if (ask) {
      const id = "run-1";
      const call = { toolCallId: id, title: `Run ${ask[1]}`, kind: "execute", rawInput: { command: ask[1] } };
      await update(client, sessionId, { sessionUpdate: "tool_call", ...call, status: "pending" });
      const answer = await client.request(acp.methods.client.session.requestPermission, {
        sessionId,
        toolCall: call,
        options: [
          { optionId: "always", name: "Always", kind: "allow_always" },
          { optionId: "once", name: "Once", kind: "allow_once" },
          { optionId: "no", name: "No", kind: "reject_once" },
        ],
      });
      const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId === "once";
      let ran = allowed;
      if (allowed) {
        try {
          execFileSync("/bin/sh", ["-c", ask[1]], { cwd, stdio: "ignore" });
        } catch {
          ran = false;
        }
      }
      await update(client, sessionId, { sessionUpdate: "tool_call_update", toolCallId: id, status: ran ? "completed" : "failed" });
      words.push(allowed ? "ran it" : "was not allowed");
    }

    const spawned = /@spawn ([^;\s]+);/.exec(text);
    if (spawned) {
      const child = spawn("/bin/sh", ["-c", "sleep 600"], { stdio: "ignore" });
      writeFileSync(spawned[1], String(child.pid));
    }

    const hang = /@hang ([^;\s]+);/.exec(text);
    if (hang && !existsSync(hang[1])) {
      writeFileSync(hang[1], String(process.pid));
      await new Promise(() => {});
    }

    await update(client, sessionId, { sessionUpdate: "usage_update", used: 10, size: 1000, cost: { amount: 0.25, currency: "USD" } });
    await say(client, sessionId, `Done: ${words.join("; ")}`);
    return { stopReason: "end_turn", usage: { inputTokens: 10, cachedReadTokens: 5, cachedWriteTokens: 3, outputTokens: 2, totalTokens: 20 } };
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
