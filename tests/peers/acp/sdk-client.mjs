#!/usr/bin/env node
// The Agent Client Protocol SDK's own client, for the round-trip benchmark (bench/acp.cpp):
// starts the agent program named by the first argument, initializes, then times N
// "session/new" requests (the second argument, default 1000), one after another, and prints
// the mean microseconds of one round trip.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const [program, count = "1000"] = process.argv.slice(2);
const n = Number(count);
const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
await acp.client({ name: "vok-bench" }).connectWith(stream, async (ctx) => {
  await ctx.request(acp.methods.agent.initialize, {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  for (let i = 0; i < 50; i++) await ctx.request(acp.methods.agent.session.new, { cwd: "/tmp", mcpServers: [] });
  const started = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await ctx.request(acp.methods.agent.session.new, { cwd: "/tmp", mcpServers: [] });
  const elapsed = Number(process.hrtime.bigint() - started) / 1000;
  console.log((elapsed / n).toFixed(3));
});
child.kill("SIGKILL");
process.exit(0);
