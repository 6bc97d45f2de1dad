"""Base of the algorithm interfaces: the request function that talks to an algorithm server."""
import requests


class DeepLearningAPI:
    def __init__(self, algorithm_name, version="default"):
        self.algorithm_name = algorithm_name
        self.version = version

    def set_version(self, version):
        self.version = version

    def call_api(self, url, data=None):
        """POSTs `data` as JSON (or nothing) and returns (decoded reply, status code)."""
        if data is None:
            response = requests.post(url, timeout=600)
        else:
            response = requests.post(url, json=data, timeout=600)
        try:
            reply = response.json()
        except ValueError:
            reply = {"error": response.text}
        return reply, response.status_code

    def raise_call_error(self, reply, exception_class):
        message = reply.get("error") if isinstance(reply, dict) else reply
        raise exception_class(str(message))
