-- The demo configuration, on top of tests/fixtures/schema.sql.
-- A passive Modbus RTU monitor on port com1 (slave 1, ten holding registers
-- polled by the field line's own master), user tags, a calculated tag, a
-- scaling rule, an aggregate and one MQTT link on 127.0.0.1. The link's port
-- is set by whoever builds the database (scripts/demo.sh, the acceptance
-- test): UPDATE right_mqtt_links SET config = json_set(config, '$.port', N).
INSERT INTO Gw (id, config) VALUES (1, '{"precision": 3}');

-- The inputs: the monitor library, the user tags and the calculated tags.
CREATE TABLE velkarine_tags (id TEXT, dataType TEXT, address TEXT, function TEXT, sort TEXT, rate REAL);
CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER);
CREATE TABLE calc_tags (id TEXT, expression TEXT, A TEXT, B TEXT, C TEXT, D TEXT);
INSERT INTO left_protocol (name, category, protocolText, type, dllName) VALUES
  ('Velkarine', 'velkarine_tags', 'velkarine', 'SerialPort', 'libVelkarineDriver'),
  ('User', 'user_tags', 'user', NULL, NULL),
  ('Calculate', 'calc_tags', 'calculate', NULL, NULL);
INSERT INTO left_Channel (name, protocol, advance, retryCount, pollInterval, comInterval) VALUES
  ('line1', 'Velkarine', '{"tagErrorTimeOut": 10000}', 0, 0, 0);
-- `timeout` is the monitor's read window (ms): a silence that long ends a frame.
INSERT INTO left_serialport (channelName, com, baudRate, dataBit, parity, stopBit, timeout) VALUES
  ('line1', 'com1', 9600, 8, 'N', 1, 30);
INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable) VALUES
  ('meter', 'power meter on line 1', 'line1', '1', '{"baseAddr": 1}', 0),
  ('user', 'user tags', '', '', '', 0),
  ('calculate', 'calculated tags', '', '', '', 0),
  ('aggregator', 'aggregated tags', '', '', '', 0);
INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType) VALUES
  ('meter.u16', 'meter', 'u16', 'uint16, scaled by 0.1 (rule below)', 'AI'),
  ('meter.i16', 'meter', 'i16', 'int16', 'AI'),
  ('meter.f32', 'meter', 'f32', 'float, big-endian', 'AI'),
  ('meter.i32le', 'meter', 'i32le', 'int32, little-endian', 'AI'),
  ('meter.u32sw', 'meter', 'u32sw', 'uint32, big-endian byte swap', 'AI'),
  ('meter.x2', 'meter', 'x2', 'uint16 scaled by the driver (rate 2)', 'AI'),
  ('user.setpoint', 'user', 'setpoint', 'a set-point', 'AV'),
  ('user.mode', 'user', 'mode', 'an operating mode', 'AV'),
  ('calculate.sum', 'calculate', 'sum', 'meter.f32 + user.setpoint', 'AV'),
  -- The aggregate, listed here so that output points may name it.
  ('meter.f32.max', 'aggregator', 'f32.max', 'largest meter.f32 seen', 'AV');
INSERT INTO velkarine_tags (id, dataType, address, function, sort, rate) VALUES
  ('meter.u16', 'uint16', '1', '4X', 'Big-endian', 1),
  ('meter.i16', 'int16', '2', '4X', 'Big-endian', 1),
  ('meter.f32', 'float', '3', '4X', 'Big-endian', 1),
  ('meter.i32le', 'int32', '5', '4X', 'Little-endian', 1),
  ('meter.u32sw', 'uint32', '7', '4X', 'Big-endian byte swap', 1),
  ('meter.x2', 'uint16', '9', '4X', 'Big-endian', 2);
INSERT INTO user_tags (id, defaultValue, save) VALUES
  ('user.setpoint', '50', 0),
  ('user.mode', '1', 0);
INSERT INTO calc_tags (id, expression, A, B, C, D) VALUES
  ('calculate.sum', '[A]+[B]', 'meter.f32', 'user.setpoint', NULL, NULL);

-- Scaling (value * rate + deviation) and an aggregate of the float.
INSERT INTO left_middleware_rate (id, rate, deviation) VALUES ('meter.u16', 0.1, 0);
INSERT INTO left_middleware_aggregator (id, original_id, expression) VALUES ('meter.f32.max', 'meter.f32', 'max');

-- The MQTT link: RealData in collection mode through mqtt/realtime/demo.js,
-- History, which sends what was kept while the broker was away, and a
-- retained "online" message at every connect.
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable) VALUES ('MQTT', 0, NULL, NULL, NULL, 1);
INSERT INTO right_mqtt_links (id, name, class, config, architect, used) VALUES
  (1, 'demo', 'MQTT',
   '{"ip": "127.0.0.1", "port": 1883, "clientid": "gw-demo", "clean_session": true, "keep_alive": 5, "timeout": 3}',
   0, 1);
INSERT INTO right_mqtt_pubtopics (id, linkid, class, topic, qos, retain, config, template) VALUES
  (10, 1, 'RealData', 'demo/realdata', 1, 0, '{"publishType": "collection"}', 'demo.js'),
  (11, 1, 'History', 'demo/history', 1, 0, '{"freq": 20}', NULL),
  -- A fixed text (no ".js") sent at every connect.
  (12, 1, 'Connected', 'demo/connected', 1, 1, NULL, '{"gateway": "demo", "online": true}');
INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES
  (10, 'meter.u16', NULL), (10, 'meter.i16', NULL), (10, 'meter.f32', NULL), (10, 'meter.i32le', NULL),
  (10, 'meter.u32sw', NULL), (10, 'meter.x2', NULL), (10, 'user.setpoint', NULL), (10, 'user.mode', NULL),
  (10, 'calculate.sum', NULL), (10, 'meter.f32.max', NULL);

-- Writes: a request on demo/write (template mqtt/write/demo.js) writes User
-- tags; each result is answered on demo/write/result (mqtt/writeResponse/demo.js).
INSERT INTO right_mqtt_subtopics (id, linkid, class, topic, qos, config, template,
                                  responseTopic, responseQos, responseRetain, responseTemplate) VALUES
  (20, 1, 'Write', 'demo/write', 1, NULL, 'demo.js', 'demo/write/result', 1, 0, 'demo.js');

-- An HTTP upload channel, switched off (used = 0): set used = 1 and point "url" at
-- a server to try it. "tlsVerify": false would accept a self-signed HTTPS server.
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable)
  VALUES ('HTTP', 2, 'right_channel_points', NULL, '', 1);
INSERT INTO right_channel (id, name, protocol, used, advance) VALUES (1, 'upload', 'HTTP', 0,
  '{"base":{"url":"https://127.0.0.1:8443/upload","method":"POST","timeout":5,"interval":10,"tlsVerify":true},"header":{"x-gateway":"demo"},"http":"default.js"}');

-- The OPC XML-DA server: SOAP on http://<gateway>:8085/soap, the live view on /ws/.
-- A live-view client is closed once 256 messages or 4 MiB wait for it; 16 clients
-- at most (the defaults).
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable)
  VALUES ('OPCDAXML', 0, NULL, '{"port": 8085, "allowedOrigins": [], "wsQueue": 256, "wsQueueBytes": 4194304, "wsMaxClients": 16}', NULL, 1);
