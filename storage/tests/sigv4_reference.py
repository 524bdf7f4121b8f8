"""Signs S3 requests with botocore for the signer's tests: reads a JSON list of cases on
stdin, prints one JSON list of results (the Authorization header, or the presigned URL)."""
import datetime as real_datetime
import json
import sys
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

cases = json.load(sys.stdin)
out = []
for c in cases:
    when = real_datetime.datetime.strptime(c["amz_date"], "%Y%m%dT%H%M%SZ")

    class Fixed(real_datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

    botocore.auth.datetime = types.SimpleNamespace(datetime=Fixed)
    creds = Credentials(c["access"], c["secret"])
    req = AWSRequest(method=c["method"], url=c["url"], data=c.get("body", "").encode(),
                     params=dict(c.get("params", [])), headers=c.get("headers", {}))
    if c.get("unsigned"):
        req.context["client_config"] = types.SimpleNamespace(s3={"payload_signing_enabled": False})
    if "expires" in c:
        botocore.auth.S3SigV4QueryAuth(creds, "s3", c["region"], expires=c["expires"]).add_auth(req)
        out.append(req.url)
    else:
        botocore.auth.S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
        out.append(req.headers["Authorization"])
json.dump(out, sys.stdout)
