#!/usr/bin/env python3
"""A small client of the Amberlode database service, standard library only.

Usage: AMBERLODE_LISTEN_ADDR=127.0.0.1:50058 python3 amberlode_client.py OPERATOR DATABASE

It connects where AMBERLODE_LISTEN_ADDR says (the hub gives a service the port of its operator),
then sends each kind of request once and checks the answer, as docs/database-service.md
describes them. It exits with 0 when every answer is as expected, 1 otherwise. Run it against a
database that holds no table named `notes` or `tags` yet.
"""

import json
import math
import os
import socket
import struct
import sys

MAX_REQUEST_BYTES = 10 * 1024 * 1024  # a longer frame ends the connection


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the service closed the connection")
        data += chunk
    return bytes(data)


def connect(address):
    """A TCP connection to "host:port"; its requests are answered one after another, in order."""
    host, _, port = address.rpartition(":")
    return socket.create_connection((host.strip("[]"), int(port)), timeout=30)


def call(sock, request):
    """Sends one request (a dict) in one frame and gives the answer (a dict)."""
    body = json.dumps(request, ensure_ascii=False).encode("utf-8")
    if len(body) > MAX_REQUEST_BYTES:
        raise ValueError("request larger than 10 MiB")
    sock.sendall(struct.pack(">I", len(body)) + body)
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return json.loads(read_exactly(sock, length).decode("utf-8"))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    operator, database = argv[1], argv[2]
    address = os.environ.get("AMBERLODE_LISTEN_ADDR", "127.0.0.1:50051")
    failures = []

    def check(what, got, expected):
        if got != expected:
            failures.append(f"{what}: got {got!r}, expected {expected!r}")

    def query(sql, params=()):
        return call(sock, {"type": "Query", "operator_id": operator, "database": database,
                          "sql": sql, "params": list(params)})

    def execute(sql, params=(), intent="example"):
        return call(sock, {"type": "Execute", "operator_id": operator, "database": database,
                          "sql": sql, "params": list(params), "intent": intent})

    def transaction(operations, intent="example"):
        return call(sock, {"type": "Transaction", "operator_id": operator, "database": database,
                          "operations": [{"sql": s, "params": list(p)} for s, p in operations],
                          "intent": intent})

    sock = connect(address)
    try:
        answer = call(sock, {"type": "HealthCheck"})
        check("health", (answer["type"], answer["healthy"], answer["status"]),
              ("HealthCheckResult", True, "Amberlode service is healthy"))

        # Schema: foreign keys are enforced on every connection.
        answer = transaction([
            ("CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT)", []),
            ("CREATE TABLE tags(note_id INTEGER NOT NULL REFERENCES notes(id), tag TEXT)", []),
            ("CREATE INDEX notes_title ON notes(title)", []),
        ], intent="schema")
        check("schema", (answer["success"], answer["error"]), (True, None))

        # Every parameter is a JSON string, bound as TEXT.
        answer = execute("INSERT INTO notes(title, body) VALUES (?1, ?2)",
                         ["shopping", "milk -- and bread /* two */"])
        check("insert", (answer["success"], answer["rows_affected"], answer["last_insert_id"]),
              (True, 1, 1))
        answer = transaction([("INSERT INTO notes(title) VALUES (?)", ["shop hours"]),
                              ("INSERT INTO tags(note_id, tag) VALUES (?, ?)", ["1", "home"])])
        check("transaction", (answer["success"], answer["results"]), (True, [1, 1]))

        # Rows are objects keyed by column name; a prefix search written as a range.
        answer = query("SELECT id, title, body FROM notes WHERE title >= ? AND title < ? "
                       "ORDER BY id", ["shop", "shoq"])
        check("query", (answer["success"], answer["row_count"], answer["rows"]),
              (True, 2, [{"body": "milk -- and bread /* two */", "id": 1, "title": "shopping"},
                         {"body": None, "id": 2, "title": "shop hours"}]))

        # How values travel.
        answer = query("SELECT 9007199254740993 AS big, 0.1 AS tenth, -0.0 AS negative_zero, "
                       "1e999 AS infinite, x'00ff10' AS blob, CAST(x'61ff' AS TEXT) AS not_utf8")
        row = answer["rows"][0]
        check("integer", row["big"], 9007199254740993)
        check("real", row["tenth"], 0.1)
        check("negative zero", math.copysign(1.0, row["negative_zero"]), -1.0)
        check("non-finite", row["infinite"], None)
        check("blob", row["blob"], "AP8Q")
        check("not UTF-8", row["not_utf8"], "a\ufffd")
        answer = query("SELECT 1 AS n, 2 AS n")
        check("same names", answer["rows"], [{"n": 2}])

        # What is refused, and what to write instead.
        answer = query("SELECT * FROM notes WHERE body = 'a -- b'")
        check("comment marker", answer, {"type": "Error", "code": "PERMISSION_DENIED",
                                         "message": "Validation error: SQL comments are not allowed"})
        answer = query("SELECT count(*) AS n FROM notes WHERE body = ?",
                       ["milk -- and bread /* two */"])
        check("comment marker as a parameter", answer["rows"], [{"n": 1}])
        answer = execute("DELETE FROM tags; DELETE FROM notes")
        check("two statements", answer,
              {"type": "Error", "code": "PERMISSION_DENIED",
               "message": "Validation error: Only one statement per text is allowed"})
        answer = execute("INSERT INTO tags(note_id, tag) VALUES (?, ?)", ["99", "orphan"])
        check("foreign key", (answer["success"], answer["error"]),
              (False, "Database error: Execute failed: FOREIGN KEY constraint failed"))

        answer = call(sock, {"type": "DatabaseInfo", "operator_id": operator, "database": database})
        check("info", (answer["type"], answer["success"], answer["table_count"]),
              ("DatabaseInfoResult", True, 3))  # with sqlite_sequence
    finally:
        sock.close()

    for failure in failures:
        print("mismatch:", failure, file=sys.stderr)
    if not failures:
        print("every answer as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
