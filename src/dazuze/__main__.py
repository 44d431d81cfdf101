"""``python3 -m dazuze``: the dazuze command."""
from dazuze.cli import run

run()
