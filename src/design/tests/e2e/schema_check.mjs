// Checks design values against their JSON Schemas with a real validator (ajv, draft 2020-12).
// Input: a JSON file of cases [{"name", "schema", "instance"}]. Output: one line per case,
// "<name> valid" or "<name> invalid", then "done". A schema ajv cannot compile is reported as
// "<name> bad-schema <message>".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(process.env.VOK_PEERS + "/");
const Ajv2020 = require("ajv/dist/2020").default;

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
for (const c of cases) {
  const ajv = new Ajv2020({ strict: false, validateFormats: false });
  let validate;
  try {
    validate = ajv.compile(c.schema);
  } catch (e) {
    console.log(`${c.name} bad-schema ${e.message}`);
    continue;
  }
  console.log(`${c.name} ${validate(c.instance) ? "valid" : "invalid"}`);
}
console.log("done");
