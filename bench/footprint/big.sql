-- On top of the demo configuration: 100 more devices of 100 tags each on
-- the monitored line (slaves 2 to 101, which the simulated master never
-- polls: they stay silent), every tag a point of the RealData topic.
WITH RECURSIVE d(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM d WHERE n < 101)
INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable)
  SELECT 'dev' || n, 'generated', 'line1', CAST(n AS TEXT), '{"baseAddr": 1}', 0 FROM d;
WITH RECURSIVE d(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM d WHERE n < 101),
     t(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM t WHERE k < 100)
INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType)
  SELECT 'dev' || n || '.t' || k, 'dev' || n, 't' || k, '', 'AI' FROM d, t;
INSERT INTO velkarine_tags (id, dataType, address, function, sort, rate)
  SELECT id, 'uint16', CAST(CAST(substr(tagCode, 2) AS INTEGER) AS TEXT), '4X', 'Big-endian', 1
  FROM left_inputTag WHERE description = '' AND deviceCode LIKE 'dev%';
INSERT INTO right_mqtt_points (topicId, tagId, advance)
  SELECT 10, id, NULL FROM left_inputTag WHERE deviceCode LIKE 'dev%';
