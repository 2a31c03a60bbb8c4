// Validates the Modeler element template against the official element template schema, and the
// task configuration it proposes against the project's own task configuration schema.
// Run by ctest: node validate-element-template.js <source dir>
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2]);
const Ajv = require(path.join(root, 'node_modules', 'ajv'));
const readJson = (...parts) => JSON.parse(fs.readFileSync(path.join(root, ...parts), 'utf8'));

const templateSchema = readJson(
  'node_modules', '@camunda', 'zeebe-element-templates-json-schema', 'resources', 'schema.json');
const taskSchema = readJson('packaging', 'task-config.schema.json');
const template = readJson('packaging', 'element-templates', 'ostrel-mqtt.json');

let failed = false;
const report = (what, validate, value) => {
  if (validate(value)) {
    console.log(`ok: ${what}`);
    return;
  }
  failed = true;
  console.error(`FAIL: ${what}`);
  for (const e of validate.errors) console.error(`  ${e.instancePath || '/'} ${e.message}`);
};

// The Camunda schema uses keywords of its own (deprecated, errorMessage): not strict there.
const camunda = new Ajv({ allErrors: true, strict: false });
report('the element template fits the Camunda 8 element template schema',
  camunda.compile(templateSchema), template);

// Strict for ours: a misspelt keyword is an error, not a silent no-op.
const ours = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true });
const validateTask = ours.compile(taskSchema);
const header = template.properties.find(
  (p) => p.binding.type === 'zeebe:taskHeader' && p.binding.key === 'config');
if (!header) {
  failed = true;
  console.error('FAIL: the element template has no "config" task header');
} else {
  report('the template\'s skeleton fits the task configuration schema', validateTask,
    JSON.parse(header.value));
}
const type = template.properties.find(
  (p) => p.binding.type === 'zeebe:taskDefinition' && p.binding.property === 'type');
if (!type || type.value !== 'mqtt') {
  failed = true;
  console.error('FAIL: the task type is not the default FlowTypeName "mqtt"');
}

// Documents the task configuration schema must accept and refuse, read as any JSON Schema
// validator reads it: the same cases as ostrel render --check.
const cases = [
  [true, { url: 'tcp://h:1883', topic: 't', qos: 2, template: { a: 1 } }],
  [true, { protocolVersion: 5, messageExpiry: 60, userProperties: { a: 'x', n: 1, b: true } }],
  [true, { url: null, qos: null, protocolVersion: null }],
  [false, { qos: 3 }],
  [false, { qos: 1.5 }],
  [false, { timeout: -1 }],
  [false, { protocolVersion: 3 }],
  [false, { messageExpiry: 0 }],
  [false, { userProperties: { a: null } }],
  [false, { retain: 'yes' }],
  [false, { topik: 't' }],
];
for (const [valid, doc] of cases) {
  if (validateTask(doc) !== valid) {
    failed = true;
    console.error(`FAIL: ${JSON.stringify(doc)} should be ${valid ? 'valid' : 'invalid'}`);
  }
}
console.log(`ok: ${cases.length} documents read as expected by the task configuration schema`);
process.exit(failed ? 1 : 0);
