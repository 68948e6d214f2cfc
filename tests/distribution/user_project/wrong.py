"""A user's module with wrong calls of tarvix: each line whose comment starts with `wrong:` must be
reported by both type checkers, and nothing else."""

import tarvix

tarvix.loads(json="[]")  # wrong: the document is positional-only
tarvix.loads(bytearray(b"[]"))  # wrong: a bytearray is neither str nor bytes
tarvix.loads("[]", lambda d: d, True)  # wrong: one positional argument too many
tarvix.loads("{}", object_hook=lambda: None)  # wrong: the hook takes the decoded dict
tarvix.dumps([1], check_circular="no")  # wrong: check_circular is a bool
tarvix.dumps({}).encode()  # wrong: dumps returns bytes, which has no encode
tarvix.Fragment("[1]")  # wrong: a fragment is made of bytes
