-- The demo configuration, on top of tests/fixtures/schema.sql.
INSERT INTO Gw (id, config) VALUES (1, '{"precision": 3}');

-- The MQTT output with one link (turn it on with used = 1): TLS to a broker
-- with a self-signed certificate, so verification is off; the CA file would
-- lie in mqtt/ssl/cafile/ beside the program. The will tells the platform
-- that the gateway went away; "system.demo-cloud" holds the link state.
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable) VALUES ('MQTT', 0, NULL, NULL, NULL, 1);
INSERT INTO right_mqtt_links (id, name, class, config, architect, used) VALUES (1, 'demo-cloud', 'MQTT',
  '{"ip": "127.0.0.1", "port": 8883, "clientid": "demo-gw", "username": "demo", "password": "change-me",
    "clean_session": true, "keep_alive": 30, "timeout": 10,
    "ssl": {"ca": "ca.crt"}, "tlsVerify": false,
    "lastwill": {"topic": "demo/gw/state", "message": "offline", "qos": 1, "retain": true}}', 0, 0);

-- An HTTP upload channel, switched off (used = 0): set used = 1 and point "url" at
-- a server to try it. "tlsVerify": false would accept a self-signed HTTPS server.
INSERT INTO right_protocol (name, simple, subTable, conf, dllName, enable)
  VALUES ('HTTP', 2, 'right_channel_points', NULL, '', 1);
INSERT INTO right_channel (id, name, protocol, used, advance) VALUES (1, 'upload', 'HTTP', 0,
  '{"base":{"url":"https://127.0.0.1:8443/upload","method":"POST","timeout":5,"interval":10,"tlsVerify":true},"header":{"x-gateway":"demo"},"http":"default.js"}');
