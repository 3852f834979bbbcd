-- One JSON-RPC call, the same for every request, posted over keep-alive.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("VL_RPC_BODY")
