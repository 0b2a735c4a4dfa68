// Types of the vendored copy of marked (built into vendor/marked/marked.js from the npm package).
export * from "marked";
