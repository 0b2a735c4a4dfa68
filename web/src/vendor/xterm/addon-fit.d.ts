// Types of the vendored copy of the fit add-on (built into vendor/xterm/addon-fit.js).
export * from "@xterm/addon-fit";
