-- The demo configuration, on top of tests/fixtures/schema.sql.
INSERT INTO Gw (id, config) VALUES (1, '{"precision": 3}');
