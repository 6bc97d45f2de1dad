"""The platform's base addresses and API version, as the last setup stored them.

Before the first setup these are the production values.
"""
from ..data.persistance import api as api_persistance

PRODUCTION_API_HOST = "api.zorbel.ai"
DEFAULT_VERSION = "v1"

_endpoints = api_persistance.get()
if _endpoints is None:
    VERSION = DEFAULT_VERSION
    API_BASE_URL = "https://" + PRODUCTION_API_HOST + "/" + DEFAULT_VERSION
    WS_API_BASE_URL = "wss://" + PRODUCTION_API_HOST + "/" + DEFAULT_VERSION + "/ws"
else:
    VERSION = _endpoints.get_version()
    API_BASE_URL = _endpoints.get_api_base_url()
    WS_API_BASE_URL = _endpoints.get_ws_api_base_url()
del _endpoints
