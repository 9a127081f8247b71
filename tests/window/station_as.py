#!/usr/bin/env python3
"""The stand-in station with /api/now_playing answered by one of its other scenarios,
for the answers that the program can only meet at its one fixed address:

    station_as.py status/503 --cert server.pem --key server.key
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import station  # noqa: E402

name, _, arg = sys.argv.pop(1).partition("/")
scenario = station.SCENARIOS[name]
station.SCENARIOS["api"] = lambda conn, req, _: scenario(conn, req, arg)

if __name__ == "__main__":
    try:
        station.main()
    except KeyboardInterrupt:
        pass
