-- The demo configuration, on top of tests/fixtures/schema.sql.
INSERT INTO Gw (id, config) VALUES (1, '{"precision": 3}');
-- An HTTP upload channel, switched off (used = 0): set used = 1 and point "url" at
-- a server to try it. "tlsVerify": false would accept a self-signed HTTPS server.
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable)
  VALUES ('HTTP', 2, 'right_channel_points', NULL, '', 1);
INSERT INTO right_channel (id, name, protocol, used, advance) VALUES (1, 'upload', 'HTTP', 0,
  '{"base":{"url":"https://127.0.0.1:8443/upload","method":"POST","timeout":5,"interval":10,"tlsVerify":true},"header":{"x-gateway":"demo"},"http":"default.js"}');
