// Dictation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskjson.h"

int desk_rec_on();
const char* desk_rec_script();
void desk_rec_drop();
/// Starts finding out whether the platform's recognizer is there (not with the test hook).
void desk_rec_warm();
/// Posts one dictation event to the page when it is for the live dictation.
void desk_rec_event(int id, const char* ev, const char* text, int final, double conf, const char* error);
/// The page message of one dictation event.
std::string rec_event_json(int id, const char* ev, const char* text, int final, double conf, const char* error);
void desk_rec_message(const char* t, const nlohmann::json& msg);
/// The first "id" member's integer (0 when missing or malformed).
int rec_msg_id(const char* json);
/// Writes the probe line; 0 when a recognizer works.
int desk_win_rec_probe(char* buf, size_t size);
