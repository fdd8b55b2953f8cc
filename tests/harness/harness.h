// Everything an integration test needs: include this one header.
#pragma once

#include "harness/agent_home.h"
#include "harness/devservice.h"
#include "harness/http_client.h"
#include "harness/proctree.h"
#include "harness/process.h"
#include "harness/raw_server.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "harness/world.h"
