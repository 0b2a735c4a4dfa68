"""Writes stored chats straight into a served program's store, for the serve benchmarks."""
import json
import os
import sqlite3


def fill_chats(store, chats):
    """Adds `chats` copies of the store's newest chat, each with two turns."""
    db = sqlite3.connect(os.path.join(store, "meta.db"))
    sid, project, updated, record = db.execute(
        "SELECT id, project_id, updated_at, json FROM sessions ORDER BY updated_at DESC").fetchone()
    record = json.loads(record)
    counted = any(c[1] == "turn_count" for c in db.execute("PRAGMA table_info(sessions)"))
    rows, turns = [], []
    for c in range(chats):
        new = dict(record, id=f"{sid[:8]}-hist-{c:06d}", title=f"chat {c} about the release",
                   turn_count=2)
        rows.append((new["id"], project, updated, json.dumps(new, separators=(",", ":")), 2))
        for i in range(2):
            turn = {"index": i, "input": f"question {i} of chat {c}",
                    "answer": f"the answer {i} of chat {c}, about the release branch"}
            text = json.dumps(turn, separators=(",", ":"))
            turns.append((new["id"], i, text, len(turn["input"]) + len(turn["answer"])))
    with db:
        if counted:  # the program keeps the records' turn counts in a column of their own
            db.executemany("INSERT INTO sessions(id, project_id, updated_at, json, turn_count) "
                           "VALUES(?,?,?,?,?)", rows)
        else:
            db.executemany("INSERT INTO sessions(id, project_id, updated_at, json) "
                           "VALUES(?,?,?,?)", [r[:4] for r in rows])
        db.executemany("INSERT INTO session_turns(session_id, idx, json, text_len) "
                       "VALUES(?,?,?,?)", turns)
    db.close()
