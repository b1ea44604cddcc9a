"""Parses a Prometheus text exposition (the file named first) with prometheus_client's parser
and prints its families as JSON: {family: {"type": ..., "samples": [[name, labels, value]]}}."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as scrape:
    text = scrape.read()
families = {}
for family in text_string_to_metric_families(text):
    families[family.name] = {
        "type": family.type,
        "samples": [[s.name, s.labels, s.value] for s in family.samples],
    }
json.dump(families, sys.stdout)
