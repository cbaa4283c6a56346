// A cloud application's request under MQTT 5: subscribes to the response topic, publishes one
// request with Response Topic and Correlation Data, and prints the answer that carries the same
// Correlation Data as one JSON line {"topic", "payload", "correlation"}. Exits 1 without an
// answer within 20 s.
// Usage: node request.js PORT TOPIC PAYLOAD RESPONSE_TOPIC CORRELATION
'use strict';
const mqtt = require('mqtt');

const [port, topic, payload, responseTopic, correlation] = process.argv.slice(2);
const client = mqtt.connect({ host: '127.0.0.1', port: Number(port), protocolVersion: 5, reconnectPeriod: 0 });
const timer = setTimeout(() => {
  console.error('no answer');
  process.exit(1);
}, 20000);

client.on('error', (error) => {
  console.error(error.message);
  process.exit(1);
});
client.on('connect', () => {
  client.subscribe(responseTopic, { qos: 1 }, (error) => {
    if (error) throw error;
    client.publish(topic, payload, {
      qos: 1,
      properties: { responseTopic, correlationData: Buffer.from(correlation) },
    });
  });
});
client.on('message', (answerTopic, message, packet) => {
  const data = packet.properties && packet.properties.correlationData;
  if (!data || data.toString() !== correlation) return;
  clearTimeout(timer);
  // Writes to a pipe are synchronous on Linux: the line is out before the exit.
  console.log(JSON.stringify({ topic: answerTopic, payload: message.toString(), correlation: data.toString() }));
  process.exit(0);
});
