// Types of the vendored IFC engine (built into vendor/ifc/web-ifc-api.js from the npm package).
export * from "web-ifc";
