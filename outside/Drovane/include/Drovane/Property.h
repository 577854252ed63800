// Accessor macros shared by the value records and the generated request and response
// classes: each declares one private member (name_) with its public getter and setter.
// They end in "private:", so a class states "public:" again after using them.
#pragma once

// A text or a record: const and mutable getter, setter.
#define DROVANE_VALUE(Type, Name, name)                        \
public:                                                        \
    const Type& get##Name() const { return name##_; }          \
    Type& get##Name() { return name##_; }                      \
    void set##Name(const Type& value) { name##_ = value; }     \
                                                               \
private:                                                       \
    Type name##_{};

// A number or a pointer: getter by value, setter.
#define DROVANE_NUMBER(Type, Name, name)                       \
public:                                                        \
    Type get##Name() const { return name##_; }                 \
    void set##Name(Type value) { name##_ = value; }            \
                                                               \
private:                                                       \
    Type name##_{};

// A flag: isName and setName.
#define DROVANE_FLAG(Name, name)                               \
public:                                                        \
    bool is##Name() const { return name##_; }                  \
    void set##Name(bool value) { name##_ = value; }            \
                                                               \
private:                                                       \
    bool name##_ = false;
