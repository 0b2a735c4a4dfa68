// Types of the vendored copy of xterm (built into vendor/xterm/xterm.js from the npm package).
export * from "@xterm/xterm";
