# Renders tables with Python's tabulate for the C++ renderer's tests.
# stdin: a JSON list of {"rows": [[...], ...], "fmt": "..."}; the first row
# is the header. stdout: a JSON list of the rendered texts.
import json
import sys

import tabulate

cases = json.load(sys.stdin)
json.dump([tabulate.tabulate(c["rows"], headers="firstrow", tablefmt=c["fmt"]) for c in cases], sys.stdout)
