// The Node.js worker the end-to-end bench measures the service against: the gRPC job worker of the
// official Camunda 8 SDK (@camunda8/sdk) and mqtt.js, doing what the service does for the bench's
// task. It reads the task from the "config" header, fills its ${name} templates from the job's
// variables, publishes the message on the task's broker over one connection per broker URL, and
// completes the job.
// Settings as the service's (32 jobs active, a 5 minute job time-out), except the poll interval:
// this client asks for jobs only on its tick, never when a finished job frees room, so at the
// service's 100 ms it could not take more than 320 jobs a second. At 10 ms it is not held back.
//
//   node node_worker.js <gateway host:port> <job type>
//
// Prints "ready" once its broker connections may be opened; ends on SIGTERM.
'use strict';
const { Zeebe } = require('@camunda8/sdk');
const mqtt = require('mqtt');

const [gateway, taskType] = process.argv.slice(2);

const brokers = new Map();  // url -> connected mqtt client (a promise of it)
function broker(url) {
  if (!brokers.has(url)) {
    brokers.set(url, mqtt.connectAsync(url, { reconnectPeriod: 0, clean: true }));
  }
  return brokers.get(url);
}

function fill(text, variables) {
  return text.replace(/\$\{([^}]+)\}/g, (_, name) => {
    const v = variables[name];
    return typeof v === 'string' ? v : JSON.stringify(v);
  });
}

function fillAll(value, variables) {
  if (typeof value === 'string') return fill(value, variables);
  if (Array.isArray(value)) return value.map((e) => fillAll(e, variables));
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = fillAll(v, variables);
    return out;
  }
  return value;
}

const zbc = new Zeebe.ZeebeGrpcClient({
  config: {
    ZEEBE_GRPC_ADDRESS: `grpc://${gateway}`,
    CAMUNDA_AUTH_STRATEGY: 'NONE',
    ZEEBE_CLIENT_LOG_LEVEL: 'NONE',
  },
});
zbc.createWorker({
  taskType,
  maxJobsToActivate: 32,
  pollInterval: Zeebe.Duration.milliseconds.of(10),
  timeout: Zeebe.Duration.minutes.of(5),
  taskHandler: async (job) => {
    try {
      const task = JSON.parse(job.customHeaders.config);
      const client = await broker(task.url);
      await client.publishAsync(fill(task.topic, job.variables),
                                JSON.stringify(fillAll(task.template, job.variables)),
                                { qos: task.qos });
      return job.complete();
    } catch (e) {
      return job.fail(String(e));
    }
  },
});
console.log('ready');

process.on('SIGTERM', async () => {
  await zbc.close();
  for (const c of brokers.values()) (await c).end(true);
  process.exit(0);
});
