// Runs the schema fixture table through ajv 8 (JSON Schema 2020-12, strict, with ajv-formats),
// the validator agents' clients commonly use. Our own validator runs the same table in the
// protocol tests, so the two are checked against each other case by case.
// Usage: node check.mjs CATALOGUE_JSON CASES_JSON
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { readFileSync } from "node:fs";

const [cataloguePath, casesPath] = process.argv.slice(2);
const catalogue = JSON.parse(readFileSync(cataloguePath, "utf8"));
const groups = JSON.parse(readFileSync(casesPath, "utf8"));

const ajv = new Ajv2020({ strict: true });
addFormats(ajv);

// Strict mode refuses unknown keywords, missing types and undeclared required keys: every
// catalogue schema must compile under it as agents' validators would compile it.
const schemas = new Map();
for (const tool of catalogue.tools) {
  for (const side of ["inputSchema", "outputSchema"]) {
    schemas.set(`${tool.name} ${side}`, ajv.compile(tool[side]));
  }
}

let passed = 0;
let failed = 0;
for (const group of groups) {
  const validate = group.schema !== undefined
    ? ajv.compile(group.schema)
    : schemas.get(`${group.tool} ${group.side}`);
  if (!validate) throw new Error(`no schema for group "${group.description}"`);
  for (const test of group.tests) {
    const got = validate(test.data);
    if (got === test.valid) {
      passed++;
    } else {
      failed++;
      console.log(`FAIL ${group.description} / ${test.description}: ajv says ${got ? "valid" : "invalid"}`);
    }
  }
}
console.log(`ajv: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
